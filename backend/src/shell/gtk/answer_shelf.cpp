#include "shell/gtk/answer_shelf.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tidewatch::shell::gtk {
namespace {

// Often enough that an unfetched answer outlives its lifetime by at most a
// quarter of it; the timer runs only while something is kept.
guint check_interval_seconds(const KeptAnswers& answers) {
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(answers.limits().lifetime);
  return static_cast<guint>(std::max<std::chrono::seconds::rep>(1, lifetime.count() / 4));
}

}  // namespace

AnswerShelf::~AnswerShelf() {
  if (timer_ != 0) g_source_remove(timer_);
}

std::string AnswerShelf::hand_over(Outcome outcome, std::string json) {
  std::string text = answers_.hand_over(outcome, std::move(json), KeptAnswers::Clock::now());
  if (answers_.count() > 0 && timer_ == 0) {
    timer_ = g_timeout_add_seconds(check_interval_seconds(answers_), drop_expired, this);
  }
  return text;
}

std::optional<std::string> AnswerShelf::take(std::string_view path) {
  return answers_.take(path, KeptAnswers::Clock::now());
}

void AnswerShelf::clear() { answers_.clear(); }

gboolean AnswerShelf::drop_expired(gpointer self) {
  auto& shelf = *static_cast<AnswerShelf*>(self);
  shelf.answers_.drop_expired(KeptAnswers::Clock::now());
  if (shelf.answers_.count() > 0) return G_SOURCE_CONTINUE;
  shelf.timer_ = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace tidewatch::shell::gtk
