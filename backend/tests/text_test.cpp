#include <gtest/gtest.h>

#include "text/json_text.hpp"
#include "text/utf8.hpp"

namespace tidewatch {
namespace {

struct DecodeCase {
  std::string bytes;
  std::string text;
};

class Utf8LossyTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8LossyTest, ReplacesEachMaximalIllFormedSubpartOnce) {
  EXPECT_EQ(decode_utf8_lossy(GetParam().bytes), GetParam().text);
  EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().bytes == GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8LossyTest,
    ::testing::Values(DecodeCase{"", ""},
                      DecodeCase{"plain ascii text, long enough for words",
                                 "plain ascii text, long enough for words"},
                      DecodeCase{"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x94\x8d",
                                 "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x94\x8d"},
                      DecodeCase{"a\xff"
                                 "b",
                                 "a\uFFFDb"},
                      DecodeCase{"\xe2\x82", "\uFFFD"},  // truncated three-byte sequence
                      DecodeCase{"\xe2\x82z", "\uFFFDz"},
                      DecodeCase{"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong lead byte
                      DecodeCase{"\xe0\x80\xaf", "\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
                      DecodeCase{"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
                      DecodeCase{"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
                      DecodeCase{"\xf0\x9f\x94", "\uFFFD"},
                      DecodeCase{"12345678\x80", "12345678\uFFFD"}));

TEST(WhiteSpaceTest, KnowsAsciiAndUnicodeWhiteSpace) {
  for (const std::string space :
       {" ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u200a",
        "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    EXPECT_EQ(white_space_length(space + "x", 0), space.size()) << space;
  }
  for (const std::string other : {"x", "\u200b", "\u2010", "\u00a1", "\uFFFD", "\u3001"}) {
    EXPECT_EQ(white_space_length(other, 0), 0U) << other;
  }
}

TEST(JsonStringTest, EscapesAndRepairs) {
  EXPECT_EQ(json_string(""), "\"\"");
  EXPECT_EQ(json_string("a\"b\\c\n\t\x1f/"), "\"a\\\"b\\\\c\\n\\t\\u001f/\"");
  EXPECT_EQ(json_string("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(json_string("bad\xff"), "\"bad\xef\xbf\xbd\"");
}

TEST(JsonWriterTest, PutsCommasBetweenElementsAndMembersAtEveryDepth) {
  std::string out;
  JsonWriter writer(out);
  writer.begin_array()
      .begin_object()
      .key("a")
      .begin_array()
      .number(1)
      .boolean(true)
      .null()
      .end_array()
      .key("b")
      .begin_object()
      .end_object()
      .key("c")
      .string("x\"y")
      .end_object()
      .begin_array()
      .end_array()
      .raw("[2]")
      .number(18446744073709551615U)
      .end_array();
  EXPECT_EQ(out, R"([{"a":[1,true,null],"b":{},"c":"x\"y"},[],[2],18446744073709551615])");
}

}  // namespace
}  // namespace tidewatch
