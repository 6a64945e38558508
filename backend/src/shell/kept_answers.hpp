#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "page_call/reply.hpp"

namespace tidewatch::shell {

// Answers too large to hand the page in its script message's reply.
//
// Why: WebKit copies a reply several times on its way (the JSC string, a
// serialised round trip in the UI process, the IPC message, the page's own
// copy), which made a 128 MB answer take about 90 s and a few GB here, and
// WebKitGTK 2.50 resolves the page's postMessage() with `undefined`, no
// error, once the serialised reply passes 1 GiB (measured: a 1,000 MiB string
// arrives, 1,030 MiB does not; half that for text beyond Latin-1, which JSC
// holds as UTF-16). The page then failed in JSON.parse("undefined").
//
// So an answer above `direct` bytes stays here, and the page is told the path
// on its own origin to fetch it from: the page scheme streams it like any
// resource. An answer is handed out once; it goes when taken, when it has
// waited `lifetime`, when newer answers need the room, and when the page that
// was to fetch it goes (clear()). One thread only (the window's).
class KeptAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // Above a list of ten thousand sockets (about 2.4 MB): measured in the
    // window, such a list blocks the page 35-45 ms when it comes in the
    // reply and 55-70 ms when fetched, while from about 10 MB on the fetch
    // is the faster and lighter way.
    std::size_t direct = std::size_t{4} << 20;
    // The largest answer handed to the page at all; anything larger is
    // refused with a text saying so.
    std::size_t largest = std::size_t{512} << 20;
    // What is kept at once; the oldest answers go first to make room.
    std::size_t total = std::size_t{1} << 30;
    // The page fetches at once; an answer left longer than this never will be.
    Clock::duration lifetime = std::chrono::seconds(60);
  };

  // Every path handed out starts with this; the rest is 32 random hex digits.
  static constexpr std::string_view kPathPrefix = "/.answers/";

  KeptAnswers() : KeptAnswers(Limits{}) {}
  explicit KeptAnswers(const Limits& limits) : limits_(limits) {}

  // The text the bridge script receives for an answer: the envelope of
  // `json` itself when small; {"fetch":"/.answers/…"} with the envelope kept
  // for that path when large; a rejection saying so when too large.
  std::string hand_over(Outcome outcome, std::string json, Clock::time_point now);

  // The envelope kept for `path`, given once; nothing for a path never handed
  // out, already taken, or dropped.
  std::optional<std::string> take(std::string_view path, Clock::time_point now);

  // Drops the answers that have waited `lifetime` by `now`.
  void drop_expired(Clock::time_point now);

  // Drops every kept answer, as when the page that was to fetch them goes.
  void clear();

  std::size_t count() const { return kept_.size(); }
  std::size_t bytes() const { return bytes_; }
  const Limits& limits() const { return limits_; }

 private:
  struct Kept {
    std::string path;
    std::string envelope;
    Clock::time_point expires;
  };

  void drop_front();

  Limits limits_;
  std::deque<Kept> kept_;  // oldest first
  std::size_t bytes_ = 0;
};

}  // namespace tidewatch::shell
