#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tidewatch {

enum class Outcome { resolved, rejected };

// The one-shot answer to a page call. The value is serialised JSON text, so a
// window shell can hand it to its script engine without a JSON library of its
// own. Reply knows nothing of threads: it runs its handler on whichever thread
// answers, and a shell that must answer on its UI thread hops there itself.
class Reply {
 public:
  using Handler = std::function<void(Outcome outcome, std::string json)>;

  explicit Reply(Handler handler) : handler_(std::move(handler)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() = default;

  // `json` must be one complete JSON value.
  void resolve(std::string json) { answer(Outcome::resolved, std::move(json)); }
  // Rejects with `message` encoded as a JSON string.
  void reject(std::string_view message);

  bool answered() const { return !handler_; }

 private:
  void answer(Outcome outcome, std::string json);

  Handler handler_;
};

}  // namespace tidewatch
