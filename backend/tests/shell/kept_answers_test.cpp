/*
 * Checks the store that hands answers to the page, either inside the message itself or as a path
 * to fetch once. Each case passes a text and a time to hand_over, reads any path from the returned
 * message, then calls take, drop_expired or clear and looks at what count and bytes still report.
 * Time is always an argument, so expiry is tested without sleeping.
 */
#include "shell/kept_answers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace tidewatch::shell {
namespace {

using namespace std::chrono_literals;
using Clock = KeptAnswers::Clock;

// Small limits, so the cases show every bound with short texts.
KeptAnswers::Limits small_limits() {
  // The limits count the whole envelope: up to 16 bytes go in the message, up to 100 may be kept,
  // and all kept answers together may reach 150.
  return {.direct = 16, .largest = 100, .total = 150, .lifetime = 60s};
}

// A JSON string value whose envelope {"ok":…} is exactly `size` bytes.
std::string value_of_envelope_size(std::size_t size) {
  // The envelope adds 7 bytes and the quotes 2, so size 16 leaves 7 x's. A size below 9 would wrap
  // around.
  return '"' + std::string(size - 9, 'x') + '"';
}

// The path of a {"fetch":path} text, or "" when the text is anything else.
std::string fetch_path(const std::string& text) {
  // Text that is not JSON throws here and fails the test, so "" means only a message without a
  // path.
  const auto value = nlohmann::json::parse(text);
  return value.contains("fetch") ? value["fetch"].get<std::string>() : "";
}

const Clock::time_point start{};

TEST(KeptAnswers, HandsSmallAnswersOverInTheMessage) {
  KeptAnswers answers(small_limits());
  EXPECT_EQ(answers.hand_over(Outcome::resolved, "[1,2]", start), R"({"ok":[1,2]})");
  EXPECT_EQ(answers.hand_over(Outcome::rejected, R"("no")", start), R"({"err":"no"})");
  // Exactly at the direct limit, which is inclusive; the next test goes one byte over.
  const std::string largest_direct = value_of_envelope_size(16);
  EXPECT_EQ(answers.hand_over(Outcome::resolved, largest_direct, start),
            R"({"ok":)" + largest_direct + "}");
  EXPECT_EQ(answers.count(), 0U);
}

TEST(KeptAnswers, KeepsALargeAnswerForOneFetchOfItsPath) {
  KeptAnswers answers(small_limits());
  const std::string value = value_of_envelope_size(17);
  const std::string path = fetch_path(answers.hand_over(Outcome::resolved, value, start));
  ASSERT_TRUE(path.starts_with(KeptAnswers::kPathPrefix)) << path;
  EXPECT_EQ(path.size(), KeptAnswers::kPathPrefix.size() + 32);
  EXPECT_EQ(answers.bytes(), 17U);

  EXPECT_EQ(answers.take(path, start + 1s), R"({"ok":)" + value + "}");
  // Asked at the same moment as the first take, so the answer is gone because it was taken, not
  // because it expired.
  EXPECT_EQ(answers.take(path, start + 1s), std::nullopt) << "handed out twice";
  EXPECT_EQ(answers.bytes(), 0U);
}

TEST(KeptAnswers, GivesNothingForPathsItNeverHandedOut) {
  KeptAnswers answers(small_limits());
  const std::string path =
      fetch_path(answers.hand_over(Outcome::resolved, value_of_envelope_size(40), start));
  // Same text and same time as the first, yet the paths must differ.
  const std::string other =
      fetch_path(answers.hand_over(Outcome::resolved, value_of_envelope_size(40), start));
  EXPECT_NE(path, other);
  for (const std::string& guess :
       {std::string(KeptAnswers::kPathPrefix), std::string(KeptAnswers::kPathPrefix) + "1",
        path.substr(0, path.size() - 1), path + "0", std::string("/index.html")}) {
    EXPECT_EQ(answers.take(guess, start), std::nullopt) << guess;
  }
  // The near misses, one character short or long, must not use up the real answers either.
  EXPECT_EQ(answers.count(), 2U);
}

TEST(KeptAnswers, RefusesAnAnswerLargerThanThePageIsHanded) {
  KeptAnswers answers(
      {.direct = 16, .largest = std::size_t{3} << 20, .total = std::size_t{8} << 20});
  // One byte over 3 MiB is reported as 4 MiB: the size is rounded up, or the message would say "3
  // MiB, more than 3 MiB". A resolved outcome becomes an err envelope.
  const std::string text = answers.hand_over(
      Outcome::resolved, value_of_envelope_size((std::size_t{3} << 20) + 1), start);
  EXPECT_EQ(text, R"({"err":"the answer is too large for the page: 4 MiB, more than 3 MiB"})");
  EXPECT_EQ(answers.count(), 0U);
}

TEST(KeptAnswers, DropsAnAnswerThePageNeverFetches) {
  KeptAnswers answers(small_limits());
  const std::string path =
      fetch_path(answers.hand_over(Outcome::resolved, value_of_envelope_size(40), start));
  // At 59 s the answer stays; at 60 s, its full lifetime, it goes.
  answers.drop_expired(start + 59s);
  EXPECT_EQ(answers.count(), 1U);
  answers.drop_expired(start + 60s);
  EXPECT_EQ(answers.count(), 0U);
  EXPECT_EQ(answers.bytes(), 0U);
  EXPECT_EQ(answers.take(path, start + 60s), std::nullopt);
}

TEST(KeptAnswers, DropsTheOldestToKeepWithinItsTotal) {
  KeptAnswers answers(small_limits());
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    // Four answers of 50 bytes make 200, so the fourth pushes out the first and leaves exactly
    // 150, which is allowed. All share one time, so the order of arrival decides which is oldest.
    paths.push_back(
        fetch_path(answers.hand_over(Outcome::resolved, value_of_envelope_size(50), start)));
  }
  EXPECT_EQ(answers.bytes(), 150U);
  EXPECT_EQ(answers.take(paths[0], start), std::nullopt);
  for (int i = 1; i < 4; ++i) EXPECT_NE(answers.take(paths[i], start), std::nullopt) << i;
}

TEST(KeptAnswers, ClearDropsEverything) {
  KeptAnswers answers(small_limits());
  const std::string path =
      fetch_path(answers.hand_over(Outcome::resolved, value_of_envelope_size(40), start));
  answers.clear();
  EXPECT_EQ(answers.bytes(), 0U);
  EXPECT_EQ(answers.take(path, start), std::nullopt);
}

}  // namespace
}  // namespace tidewatch::shell
