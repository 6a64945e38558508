/*
 * Ends the process with a message when a property fails, and answers two questions about UTF-8
 * text. Both text checks walk the bytes through one strict decoder, which moves their shared
 * offset past each sequence it accepts.
 */
#include "fuzz_checks.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tidewatch::fuzzing {
namespace {

// The next code point of `text` at `offset`, advancing it; nothing when the
// bytes there are not a well-formed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& offset) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[offset + i]); };
  const auto in = [](std::uint8_t value, std::uint8_t low, std::uint8_t high) {
    return value >= low && value <= high;
  };
  const std::size_t left = text.size() - offset;
  // Callers make sure offset is below the size, so a first byte exists.
  const std::uint8_t lead = byte(0);
  if (lead <= 0x7F) {
    offset += 1;
    return lead;
  }
  std::size_t length = 0;
  // The tighter second-byte bounds shut out overlong forms (E0, F0), surrogates (ED) and values
  // above U+10FFFF (F4).
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (in(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (in(lead, 0xE0, 0xEF)) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return std::nullopt;
  }
  // The length test comes first, so no byte past the end is read.
  if (left < length || !in(byte(1), second_low, second_high)) return std::nullopt;
  // Keeps the lead's payload bits: E2 80 A8 gives 2, then 0x80, then 0x2028.
  char32_t code_point = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if (!in(byte(i), 0x80, 0xBF)) return std::nullopt;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  offset += length;
  return code_point;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// The precision arguments bound the output, since a string_view need not end in NUL.
void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %.*s [%.*s]\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool is_well_formed_utf8(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    if (!next_code_point(text, offset)) return false;
  }
  return true;
}

// A malformed sequence ends the scan with false, whatever follows it.
bool contains_white_space(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto code_point = next_code_point(text, offset);
    if (!code_point) return false;
    if (is_white_space(*code_point)) return true;
  }
  return false;
}

}  // namespace tidewatch::fuzzing
