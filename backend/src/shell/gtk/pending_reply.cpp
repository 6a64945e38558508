#include "shell/gtk/pending_reply.hpp"

#include <memory>
#include <unordered_set>
#include <utility>

#include "page_call/wire.hpp"
#include "shell/gtk/answer_shelf.hpp"
#include "shell/gtk/main_thread.hpp"
#include "text/json_text.hpp"

namespace tidewatch::shell::gtk {
namespace {

// Every PendingReply alive; touched only on the main thread, as they are.
std::unordered_set<PendingReply*>& live_replies() {
  static std::unordered_set<PendingReply*> replies;
  return replies;
}

// Shared by the copies of one Reply handler, on whichever threads hold them.
class ReplyHandle {
 public:
  explicit ReplyHandle(std::shared_ptr<PendingReply> owner) : owner_(std::move(owner)) {}
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle() {
    // Unanswered: the owner's own release answers the page, on the main thread.
    if (owner_) run_on_main_thread([owner = std::move(owner_)] {});
  }

  void answer(Outcome outcome, std::string json) {
    run_on_main_thread(
        [owner = std::exchange(owner_, nullptr), outcome, json = std::move(json)]() mutable {
          owner->answer(outcome, std::move(json));
        });
  }

 private:
  std::shared_ptr<PendingReply> owner_;
};

}  // namespace

PendingReply::PendingReply(WebKitScriptMessageReply* reply, Outcome fallback_outcome,
                           std::string fallback_json, AnswerShelf* shelf)
    : reply_(webkit_script_message_reply_ref(reply)),
      fallback_outcome_(fallback_outcome),
      fallback_json_(std::move(fallback_json)),
      shelf_(shelf) {
  live_replies().insert(this);
}

PendingReply::~PendingReply() {
  if (reply_ != nullptr) answer(fallback_outcome_, fallback_json_);
  live_replies().erase(this);
}

void PendingReply::answer(Outcome outcome, std::string json) {
  if (reply_ == nullptr) return;
  std::string text;
  if (shelf_ != nullptr) {
    text = shelf_->hand_over(outcome, std::move(json));
  } else {
    text = answer_envelope(outcome, std::move(json));
  }
  // Every answer, a resolution too, travels as the reply's error text, which
  // the bridge script reads as the envelope it is. A reply value would have
  // to live in the JS context WebKit reads replies in at that moment, which
  // is not the one the message came in once WebKit has dropped that after
  // ten idle seconds: a scan of a big machine takes longer, and such late
  // values broke the UI process's string tables (a crash in JSC seen at
  // 100,000 sockets). A text needs no context.
  webkit_script_message_reply_return_error_message(reply_, text.c_str());
  webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
}

void PendingReply::answer_all_with_fallback() {
  for (PendingReply* reply : live_replies())
    reply->answer(reply->fallback_outcome_, reply->fallback_json_);
}

Reply::Handler reply_on_main_thread(WebKitScriptMessageReply* reply, AnswerShelf* shelf) {
  auto handle = std::make_shared<ReplyHandle>(std::make_shared<PendingReply>(
      reply, Outcome::rejected, json_string("the command ended without an answer"), shelf));
  return [handle](Outcome outcome, std::string json) { handle->answer(outcome, std::move(json)); };
}

}  // namespace tidewatch::shell::gtk
