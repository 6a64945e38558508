#include "page_call/reply.hpp"

#include <cassert>
#include <utility>

#include "text/json_text.hpp"

namespace tidewatch {

void Reply::reject(std::string_view message) { answer(Outcome::rejected, json_string(message)); }

void Reply::answer(Outcome outcome, std::string json) {
  assert(handler_ && "a reply is answered exactly once");
  if (!handler_) return;
  // Empty the handler before calling it, so a handler that throws or calls
  // back into this reply still cannot answer twice.
  Handler handler = std::exchange(handler_, nullptr);
  handler(outcome, std::move(json));
}

}  // namespace tidewatch
