#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "assets/asset_table.hpp"
#include "shell/gtk/answer_shelf.hpp"

namespace tidewatch::shell::gtk {

// The page's private origin; every URI of the page starts with it. Local
// storage is keyed by it, so it must never change.
inline constexpr std::string_view kPageScheme = "tidewatch";
inline constexpr std::string_view kPageOrigin = "tidewatch://localhost/";

bool is_page_uri(const char* uri);

// Serves the embedded page under kPageOrigin: the root is `start_page`, a
// path of KeptAnswers::kPathPrefix the answer kept on `shelf` under it (once),
// any other path the asset of that key, and everything else a 404.
class PageScheme {
 public:
  PageScheme(const assets::AssetTable& assets, std::string start_page, AnswerShelf& shelf)
      : assets_(assets), start_page_(std::move(start_page)), shelf_(shelf) {}

  // The scheme keeps a pointer to this object for as long as `context` lives.
  void register_on(WebKitWebContext* context);

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);

  const assets::AssetTable& assets_;
  std::string start_page_;
  AnswerShelf& shelf_;
};

}  // namespace tidewatch::shell::gtk
