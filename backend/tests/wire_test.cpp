/*
 * Checks the text side of a page call, from the arguments coming in to the envelopes going out.
 * Argument text is first measured for bracket depth and then parsed, with failures reported as a
 * message that names the command. Answers and fetch paths are wrapped as one-key JSON objects. The
 * tests share no state and compare exact strings, so a change of wording or spacing in the output
 * shows up here.
 */
#include "page_call/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tidewatch {
namespace {

struct DepthCase {
  const char* json;
  std::size_t depth;
};

class NestingDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(NestingDepth, CountsBracketsOutsideStrings) {
  EXPECT_EQ(json_nesting_depth(GetParam().json), GetParam().depth);
}

// The string cases turn on escapes: in "\"[[[[" the escaped quote keeps the string open, so only
// the brace counts, while "\\" is a complete string and the two brackets after it count, giving 3.
// In "]]]][" the unmatched closers do not take the depth below zero, so the last bracket gives 1.
INSTANTIATE_TEST_SUITE_P(Texts, NestingDepth,
                         testing::Values(DepthCase{"", 0}, DepthCase{"42", 0}, DepthCase{"{}", 1},
                                         DepthCase{R"({"pid":[1,{"a":2}]})", 3},
                                         DepthCase{"[[],[],[]]", 2},
                                         DepthCase{R"({"text":"[[[[{{{{"})", 1},
                                         DepthCase{R"({"text":"\"[[[["})", 1},
                                         DepthCase{R"(["\\",[["x"]]])", 3}, DepthCase{"]]]][", 1}));

TEST(ParseArguments, DecodesTheArgumentObject) {
  const auto arguments = parse_arguments("check_process_exists", R"({"pid": 42, "extra": [1, 2]})");
  ASSERT_TRUE(arguments.has_value());
  EXPECT_EQ((*arguments)["pid"], 42);
}

TEST(ParseArguments, KeepsValuesThatAreNotObjectsForTheDispatcherToJudge) {
  for (const char* text : {"null", "7", R"("text")", "[1,2]"}) {
    EXPECT_TRUE(parse_arguments("get_port_info", text).has_value()) << text;
  }
}

TEST(ParseArguments, RefusesTextThatIsNotJsonWithTheCommandNamed) {
  // In order: empty text, an unclosed object, an unquoted key, and a lone surrogate escape, which
  // is no valid character.
  for (const char* text : {"", "{", "{pid: 1}", R"({"a":"\ud800"})"}) {
    const auto arguments = parse_arguments("kill_process_by_pid", text);
    ASSERT_FALSE(arguments.has_value()) << text;
    EXPECT_TRUE(arguments.error().starts_with("invalid args for command `kill_process_by_pid`: "))
        << arguments.error();
  }
}

TEST(ParseArguments, RefusesDeepNestingBeforeParsing) {
  // Exactly the limit is still accepted; the bound is inclusive.
  const std::string at_limit =
      std::string(kMaxArgumentDepth, '[') + std::string(kMaxArgumentDepth, ']');
  EXPECT_TRUE(parse_arguments("x", at_limit).has_value());

  const std::size_t deep = 1'000'000;
  // Balanced and valid JSON, so depth is the sole ground for refusal, and the exact message shows
  // that the depth check made it.
  const std::string too_deep = std::string(deep, '[') + std::string(deep, ']');
  const auto arguments = parse_arguments("x", too_deep);
  ASSERT_FALSE(arguments.has_value());
  EXPECT_EQ(arguments.error(), "invalid args for command `x`: nested deeper than " +
                                   std::to_string(kMaxArgumentDepth) + " levels");
}

TEST(AnswerEnvelope, WrapsTheValueUnderOkOrErr) {
  EXPECT_EQ(answer_envelope(Outcome::resolved, "[1,2]"), R"({"ok":[1,2]})");
  EXPECT_EQ(answer_envelope(Outcome::resolved, "null"), R"({"ok":null})");
  // The value goes in as JSON text, so an error message arrives already quoted.
  EXPECT_EQ(answer_envelope(Outcome::rejected, R"("command nope not found")"),
            R"({"err":"command nope not found"})");
}

TEST(FetchEnvelope, NamesThePathAsAJsonString) {
  EXPECT_EQ(fetch_envelope("/answers/0f3a"), R"({"fetch":"/answers/0f3a"})");
  // Quotes and backslashes in the path have to be escaped, or the envelope would not parse.
  EXPECT_EQ(fetch_envelope("a\"b\\c"), R"({"fetch":"a\"b\\c"})");
}

}  // namespace
}  // namespace tidewatch
