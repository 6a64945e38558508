#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "page_call/reply.hpp"

namespace tidewatch::shell::gtk {

class AnswerShelf;

// The page's side of one bridge message, and its one owner: WebKit's reply.
// Lives and dies on the main thread.
// It answers exactly once: with answer(), or, if it is released unanswered,
// with the fallback it was made with, so the page never waits on a call that
// was dropped, refused or cut short by the end of the event loop.
class PendingReply {
 public:
  // With a shelf, a large answer is kept there for the page to fetch; without
  // one (dialogs, refusals: always small) every answer goes in the message.
  PendingReply(WebKitScriptMessageReply* reply, Outcome fallback_outcome, std::string fallback_json,
               AnswerShelf* shelf = nullptr);
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // `json` is one complete JSON value; it reaches the page in the envelope.
  void answer(Outcome outcome, std::string json);

  // Answers every reply not yet answered with its fallback. For the shell's
  // end: a command still running then is being stopped as the application
  // closes, and its answer would need a loop that will not run again.
  static void answer_all_with_fallback();

 private:
  WebKitScriptMessageReply* reply_;
  Outcome fallback_outcome_;
  std::string fallback_json_;
  AnswerShelf* shelf_;
};

// The command workers' handle on a PendingReply: answering it, or dropping
// the last copy unanswered, hands the owner over to the main thread. This is
// what a shell gives the dispatcher as the Reply's handler.
// `shelf` is used only until the reply is answered, and the shell answers
// every reply still waiting (answer_all_with_fallback) before its shelf goes.
Reply::Handler reply_on_main_thread(WebKitScriptMessageReply* reply, AnswerShelf* shelf);

}  // namespace tidewatch::shell::gtk
