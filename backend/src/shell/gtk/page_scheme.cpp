/*
 * Answers the page's requests from memory. register_on ties the scheme to a web context, WebKit
 * then calls serve for each request, and serve turns the path into a key that picks a kept answer
 * or an asset. Every outcome, a 404 too, ends in finish_request.
 */
#include "shell/gtk/page_scheme.hpp"

#include <optional>
#include <utility>

namespace tidewatch::shell::gtk {
namespace {

void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                    std::string body) {
  // Moved to the heap before data() is taken, because a short string keeps its characters inside
  // the object itself; the GBytes deletes it with its last reference.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop the local references; whatever still reads the body holds its own.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

bool is_page_uri(const char* uri) {
  // The origin's closing slash matters: a host such as localhost.example does not match.
  return uri != nullptr && std::string_view(uri).starts_with(kPageOrigin);
}

void PageScheme::register_on(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve, this,
                                         nullptr);
}

void PageScheme::serve(WebKitURISchemeRequest* request, gpointer self) {
  const auto& scheme = *static_cast<PageScheme*>(self);
  const auto not_found = [request](std::string_view path) {
    finish_request(request, 404, "text/plain", "not found: " + std::string(path));
  };
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!is_page_uri(webkit_uri_scheme_request_get_uri(request)) || path == nullptr) {
    not_found(path == nullptr ? "" : path);
    return;
  }
  // Null for a malformed escape such as "%zz"; otherwise "/a%20b.js" becomes "/a b.js".
  gchar* decoded = g_uri_unescape_string(path, nullptr);
  if (decoded == nullptr) {
    not_found(path);
    return;
  }
  const std::string key =
      std::string_view(decoded) == "/" ? scheme.start_page_ : std::string(decoded);
  g_free(decoded);
  // Tested before the assets, so a kept answer already taken ends as a 404.
  if (key.starts_with(KeptAnswers::kPathPrefix)) {
    // Streamed from the kept envelope itself, without a copy; the page's
    // fetch asks that nothing cache it.
    std::optional<std::string> envelope = scheme.shelf_.take(key);
    if (!envelope) {
      not_found(key);
      return;
    }
    finish_request(request, 200, "application/json", std::move(*envelope));
    return;
  }
  std::optional<std::string> bytes = scheme.assets_.read(key);
  if (!bytes) {
    not_found(key);
    return;
  }
  finish_request(request, 200, assets::content_type_for(key), std::move(*bytes));
}

}  // namespace tidewatch::shell::gtk
