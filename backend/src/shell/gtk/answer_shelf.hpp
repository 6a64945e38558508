#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

#include "page_call/reply.hpp"
#include "shell/kept_answers.hpp"

namespace tidewatch::shell::gtk {

// KeptAnswers on the window's main loop: its clock, and a timer that drops an
// answer the page never fetched even when no other call comes to do it.
// Main thread only.
class AnswerShelf {
 public:
  AnswerShelf() = default;
  ~AnswerShelf();
  AnswerShelf(const AnswerShelf&) = delete;
  AnswerShelf& operator=(const AnswerShelf&) = delete;

  // See KeptAnswers::hand_over.
  std::string hand_over(Outcome outcome, std::string json);
  std::optional<std::string> take(std::string_view path);
  // The page that was to fetch what is kept has gone.
  void clear();

 private:
  static gboolean drop_expired(gpointer self);

  KeptAnswers answers_;
  guint timer_ = 0;
};

}  // namespace tidewatch::shell::gtk
