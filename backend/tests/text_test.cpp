/*
 * Pins down the text helpers at their edges: repairing and shortening UTF-8, splitting fields,
 * reading numbers and writing JSON. Where many inputs share one check, a table of cases feeds a
 * parameterised test, whose body runs once for each row; to cover a new input there, add a row.
 * The other tests loop over short lists or compare single results. No test leaves state for
 * another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "text/fields.hpp"
#include "text/json_text.hpp"
#include "text/numbers.hpp"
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
  // Text is valid exactly when decoding leaves it unchanged, so the rows need no flag of their own
  // for validity.
  EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().bytes == GetParam().text);
}

// A cut-off but so far correct sequence becomes one U+FFFD: e2 82 gives one. After e0 the byte 80
// is not allowed, so e0 80 af gives three, one for each byte. The last row puts the bad byte
// behind eight plain ones. The literal "a\xff" is split before "b" because b would be read as
// another hex digit.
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

TEST(ShortenUtf8Test, CutsAtTheCharacterLimitWithAnEllipsis) {
  const std::size_t limit = 4096;  // the scan's, for a command
  // One character but three bytes. It counts towards the limit, so a cut text keeps limit - 1
  // characters: 4097 letters become 4095 and the ellipsis, 4096 characters in 4098 bytes.
  const std::string ellipsis = "\xE2\x80\xA6";
  // std::string can repeat only a single char, and these characters take several.
  const auto repeat = [](std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    const char* name;
    std::string command;
    std::string shortened;
  };
  // The limit counts characters: 4096 two-byte ones are 8192 bytes and stay whole. The 4101 bytes
  // of 0xFF count as 4101 characters, so 4095 replacements and the ellipsis remain.
  const std::vector<Case> cases{
      {"empty", "", ""},
      {"short", "java -jar app.jar", "java -jar app.jar"},
      {"at the limit", std::string(limit, 'a'), std::string(limit, 'a')},
      {"one over", std::string(limit + 1, 'a'), std::string(limit - 1, 'a') + ellipsis},
      {"a mebibyte", std::string(std::size_t{1} << 20, 'a'),
       std::string(limit - 1, 'a') + ellipsis},
      // Characters, not bytes: two- and four-byte ones at the limit stay whole.
      {"two-byte at the limit", repeat("\xC3\xBC", limit), repeat("\xC3\xBC", limit)},
      {"two-byte over", repeat("\xC3\xBC", limit + 1), repeat("\xC3\xBC", limit - 1) + ellipsis},
      {"four-byte over", repeat("\xF0\x9F\x90\xB3", 3 * limit),
       repeat("\xF0\x9F\x90\xB3", limit - 1) + ellipsis},
      // Ill-formed bytes count as the one replacement character each becomes.
      {"ill-formed", std::string(limit + 5, '\xFF'), repeat("\xEF\xBF\xBD", limit - 1) + ellipsis},
      {"ill-formed short",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shorten_utf8(c.command, limit), c.shortened) << c.name;
  }
  // The smallest limits: the ellipsis alone, or nothing.
  EXPECT_EQ(shorten_utf8("a", 1), "a");
  // No letter fits beside the ellipsis here. With limit 0 even the ellipsis has no room, so the
  // result is empty.
  EXPECT_EQ(shorten_utf8("ab", 1), ellipsis);
  EXPECT_EQ(shorten_utf8("a", 0), "");
}

TEST(WhiteSpaceTest, KnowsAsciiAndUnicodeWhiteSpace) {
  for (const std::string space :
       {" ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u200a",
        "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    // The length is in bytes and covers one character: 1 for a space, 2 for U+0085, 3 for U+3000.
    // The x behind it must not be counted.
    EXPECT_EQ(white_space_length(space + "x", 0), space.size()) << space;
  }
  // Mostly close neighbours of white space, such as U+200B after U+200A and U+3001 after U+3000,
  // to catch a range that reaches one too far.
  for (const std::string other : {"x", "\u200b", "\u2010", "\u00a1", "\uFFFD", "\u3001"}) {
    EXPECT_EQ(white_space_length(other, 0), 0U) << other;
  }
}

// One line split both ways, into at most three fields.
struct FieldsCase {
  std::string line;
  // The expected views point into string literals, which last for the whole program.
  std::vector<std::string_view> blank;
  std::vector<std::string_view> unicode;
};

class SplitFieldsTest : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(SplitFieldsTest, SplitsAtRunsOfWhiteSpaceUpToTheFieldsAsked) {
  // The views returned point into the parameter's own line, which outlives the comparison. Only
  // the first `found` entries count; the rest of the array was not filled.
  const auto split = [&](FieldSpaces spaces) {
    std::array<std::string_view, 3> fields;
    const std::size_t found = split_fields(GetParam().line, fields, spaces);
    return std::vector<std::string_view>(fields.begin(), fields.begin() + found);
  };
  EXPECT_EQ(split(FieldSpaces::blank), GetParam().blank);
  EXPECT_EQ(split(FieldSpaces::unicode), GetParam().unicode);
}

// The blank split keeps \r and \v inside a field, so "a\rb\vc" is one field there and three in the
// unicode split. U+2010 shares its first two bytes with U+2028, so a check of the lead bytes alone
// would split wrongly.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitFieldsTest,
    ::testing::Values(
        FieldsCase{"", {}, {}}, FieldsCase{" \t ", {}, {}}, FieldsCase{"a", {"a"}, {"a"}},
        FieldsCase{"  a \t\tb  ", {"a", "b"}, {"a", "b"}},
        FieldsCase{"a b c d e", {"a", "b", "c"}, {"a", "b", "c"}},  // the rest not looked for
        FieldsCase{"a\rb\vc", {"a\rb\vc"}, {"a", "b", "c"}},
        FieldsCase{"a\u00a0b", {"a\u00a0b"}, {"a", "b"}},
        FieldsCase{"a\u3000b\u2028c", {"a\u3000b\u2028c"}, {"a", "b", "c"}},
        // Bytes of other characters are no white space, whatever their value.
        FieldsCase{"caf\xc3\xa9 \u2010x", {"caf\xc3\xa9", "\u2010x"}, {"caf\xc3\xa9", "\u2010x"}}));

// What one text reads as in each width, read whole in base 10.
struct NumberCase {
  std::string text;
  std::optional<std::uint16_t> as_16;
  std::optional<std::uint32_t> as_32;
  std::optional<std::uint64_t> as_64;
  bool digits_only;  // is_decimal, which has no bound
};

class ParseUnsignedTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseUnsignedTest, TakesDigitsOnlyOfAValueThatFits) {
  const NumberCase& number = GetParam();
  EXPECT_EQ(parse_unsigned<std::uint16_t>(number.text), number.as_16);
  EXPECT_EQ(parse_unsigned<std::uint32_t>(number.text), number.as_32);
  EXPECT_EQ(parse_unsigned<std::uint64_t>(number.text), number.as_64);
  // The two checks part where a number is too large: 18446744073709551616 is all digits, yet no
  // width can hold it.
  EXPECT_EQ(is_decimal(number.text), number.digits_only);
}

constexpr std::nullopt_t kNone = std::nullopt;

// Pairs on both sides of each width's maximum, such as 65535 and 65536, show that an overflow
// gives nothing rather than a wrapped value. Leading zeros do not mean octal: "0080" is 80.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseUnsignedTest,
    ::testing::Values(
        NumberCase{"0", 0, 0, 0, true}, NumberCase{"80", 80, 80, 80, true},
        NumberCase{"0080", 80, 80, 80, true}, NumberCase{"65535", 65535, 65535, 65535, true},
        NumberCase{"65536", kNone, 65536, 65536, true},
        NumberCase{"4294967295", kNone, 4294967295U, 4294967295U, true},
        NumberCase{"4294967296", kNone, kNone, 4294967296U, true},
        NumberCase{"18446744073709551615", kNone, kNone, 18446744073709551615U, true},
        NumberCase{"18446744073709551616", kNone, kNone, kNone, true},
        NumberCase{"99999999999999999999999", kNone, kNone, kNone, true},
        NumberCase{"", kNone, kNone, kNone, false}, NumberCase{"+1", kNone, kNone, kNone, false},
        NumberCase{"-1", kNone, kNone, kNone, false}, NumberCase{"-0", kNone, kNone, kNone, false},
        NumberCase{" 1", kNone, kNone, kNone, false}, NumberCase{"1 ", kNone, kNone, kNone, false},
        NumberCase{"1\n", kNone, kNone, kNone, false},
        NumberCase{"12a", kNone, kNone, kNone, false},
        NumberCase{"0x1F", kNone, kNone, kNone, false},
        NumberCase{"1F", kNone, kNone, kNone, false},
        NumberCase{"\xd9\xa1", kNone, kNone, kNone, false}));  // ARABIC-INDIC DIGIT ONE

TEST(ParseHexTest, ReadsHexadecimalInEitherCase) {
  // 1 * 4096 + 15 * 256 + 9 * 16 = 8080.
  EXPECT_EQ(parse_unsigned<std::uint16_t>("1F90", 16), 8080);
  EXPECT_EQ(parse_unsigned<std::uint16_t>("1f90", 16), 8080);
  EXPECT_EQ(parse_unsigned<std::uint16_t>("FFFF", 16), 65535);
  // 0x10000 is 65536, one more than 16 bits hold.
  EXPECT_EQ(parse_unsigned<std::uint16_t>("10000", 16), kNone);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("0100007F", 16), 0x0100007FU);
  // Base 16 accepts no prefix, sign or space either, and "1G" gives nothing rather than the 1
  // before the bad digit.
  for (const std::string_view wrong : {"", "0x1F", "+1F", "-1", "1G", " A", "A "}) {
    EXPECT_EQ(parse_unsigned<std::uint32_t>(wrong, 16), kNone) << wrong;
  }
}

TEST(IsLowercaseHexTest, TakesLowerCaseHexDigitsOnly) {
  EXPECT_TRUE(is_lowercase_hex("0123456789abcdef"));
  // Capitals are refused here, though parse_unsigned takes them, and empty text does not pass.
  for (const std::string_view wrong : {"", "ABC", "abg", "0x1f", "ab cd", "-1"}) {
    EXPECT_FALSE(is_lowercase_hex(wrong)) << wrong;
  }
}

TEST(JsonStringTest, EscapesAndRepairs) {
  EXPECT_EQ(json_string(""), "\"\"");
  EXPECT_EQ(json_string("a\"b\\c\n\t\x1f/"), "\"a\\\"b\\\\c\\n\\t\\u001f/\"");
  EXPECT_EQ(json_string("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(json_string("bad\xff"), "\"bad\xef\xbf\xbd\"");
}

// Texts are looked at eight bytes at a time: a byte that needs care is found
// at every place in a word and in the tail after the last whole word.
TEST(JsonStringTest, FindsWhatNeedsEscapingAtEveryPlaceInALongText) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  // The last case holds the characters beside the limits: space, tilde and 0x7f go through as they
  // are, since JSON demands escapes only below 0x20, for the quote and for the backslash.
  for (const Case& c :
       {Case{"\"", "\\\""}, Case{"\\", "\\\\"}, Case{"\n", "\\n"}, Case{"\x01", "\\u0001"},
        Case{"\x1f", "\\u001f"}, Case{"\xc3\xa9", "\xc3\xa9"}, Case{"\xff", "\xef\xbf\xbd"},
        Case{" ~\x7f", " ~\x7f"}}) {
    // There are always 19 filler bytes, so a one-byte case makes a text of 20: places 0 to 15 fall
    // in the two whole words, 16 to 19 in the tail. The two-byte character at place 7 lies across
    // the border between the words.
    for (std::size_t place = 0; place <= 19; ++place) {
      const std::string before(place, 'a');
      const std::string after(19 - place, 'z');
      EXPECT_EQ(json_string(before + std::string(c.text) + after),
                "\"" + before + std::string(c.json) + after + "\"")
          << ::testing::PrintToString(std::string(c.text)) << " at " << place;
    }
  }
}

TEST(JsonValueTest, SpellsValuesAloneAndWrapsOneInAnObject) {
  EXPECT_EQ(json_boolean(true), "true");
  EXPECT_EQ(json_boolean(false), "false");
  EXPECT_EQ(json_null(), "null");
  // The value is JSON already and goes in as it stands, with no second round of quoting.
  EXPECT_EQ(json_object_of("ok", "[1,{\"a\":2}]"), R"({"ok":[1,{"a":2}]})");
  // In the value's own buffer where it has room, as a grown one has.
  std::string large(1000, 'x');
  large = json_string(large);
  // Wrapping adds eight bytes, {"err": and the closing brace, so 100 spare ones are plenty. The
  // address is taken only afterwards, because reserve may move the text.
  large.reserve(large.size() + 100);
  const char* const buffer = large.data();
  const std::string object = json_object_of("err", std::move(large));
  // The same address shows that the buffer was reused and not copied. This needs a long text: a
  // short one may live inside the string object, where a move changes the address.
  EXPECT_EQ(object.data(), buffer);
  EXPECT_EQ(object, "{\"err\":\"" + std::string(1000, 'x') + "\"}");
}

TEST(JsonWriterTest, PutsCommasBetweenElementsAndMembersAtEveryDepth) {
  std::string out;
  JsonWriter writer(out);
  // The cases for the comma: none after an opening bracket or a key, one after a nested container
  // has closed, and raw text counted as an element like the rest. The last number is the largest
  // of 64 bits and must keep all its digits.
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
