#include "shell/kept_answers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <utility>

#include "page_call/wire.hpp"
#include "text/json_text.hpp"

namespace tidewatch::shell {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Only the page's own origin reaches these paths, and each gives back only an
// answer the page asked for, once; random names still keep one page call from
// taking another's answer by counting.
std::string random_path() {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::random_device source;
  std::string path(KeptAnswers::kPathPrefix);
  for (int word = 0; word < 4; ++word) {
    std::uint32_t bits = source();
    for (int digit = 0; digit < 8; ++digit, bits >>= 4U) path.push_back(kDigits[bits & 0xFU]);
  }
  return path;
}

std::size_t mebibytes_up(std::size_t bytes) { return (bytes + kMiB - 1) / kMiB; }

}  // namespace

std::string KeptAnswers::hand_over(Outcome outcome, std::string json, Clock::time_point now) {
  drop_expired(now);
  std::string envelope = answer_envelope(outcome, std::move(json));
  if (envelope.size() <= limits_.direct) return envelope;
  if (envelope.size() > limits_.largest) {
    return answer_envelope(
        Outcome::rejected,
        json_string("the answer is too large for the page: " +
                    std::to_string(mebibytes_up(envelope.size())) + " MiB, more than " +
                    std::to_string(limits_.largest / kMiB) + " MiB"));
  }
  while (!kept_.empty() && bytes_ + envelope.size() > limits_.total) drop_front();
  std::string path = random_path();
  std::string fetch = fetch_envelope(path);
  bytes_ += envelope.size();
  kept_.push_back({std::move(path), std::move(envelope), now + limits_.lifetime});
  return fetch;
}

std::optional<std::string> KeptAnswers::take(std::string_view path, Clock::time_point now) {
  drop_expired(now);
  const auto found =
      std::find_if(kept_.begin(), kept_.end(), [&](const Kept& kept) { return kept.path == path; });
  if (found == kept_.end()) return std::nullopt;
  std::string envelope = std::move(found->envelope);
  bytes_ -= envelope.size();
  kept_.erase(found);
  return envelope;
}

void KeptAnswers::drop_expired(Clock::time_point now) {
  // Kept in the order they expire: each lives as long as the others.
  while (!kept_.empty() && kept_.front().expires <= now) drop_front();
}

void KeptAnswers::clear() {
  kept_.clear();
  bytes_ = 0;
}

void KeptAnswers::drop_front() {
  bytes_ -= kept_.front().envelope.size();
  kept_.pop_front();
}

}  // namespace tidewatch::shell
