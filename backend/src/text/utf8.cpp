#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tidewatch {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
bool is_continuation(char byte) { return is_continuation(static_cast<unsigned char>(byte)); }

// Length of the well-formed sequence at `offset`, or 0 with `valid_prefix` set
// to how many bytes form the start of one (at least 1) when it is ill-formed.
std::size_t sequence_length(std::string_view bytes, std::size_t offset, std::size_t& valid_prefix) {
  const auto lead = static_cast<unsigned char>(bytes[offset]);
  valid_prefix = 1;
  if (lead < 0x80) return 1;

  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // overlong
    if (lead == 0xED) second_high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // overlong
    if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }

  for (std::size_t i = 1; i < length; ++i) {
    if (offset + i >= bytes.size()) return 0;
    const auto byte = static_cast<unsigned char>(bytes[offset + i]);
    const bool fits = i == 1 ? (byte >= second_low && byte <= second_high) : is_continuation(byte);
    if (!fits) return 0;
    valid_prefix = i + 1;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // Skip ASCII eight bytes at a time: lsof output is nearly all ASCII.
    while (offset + 8 <= bytes.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes.data() + offset, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      offset += 8;
    }
    if (offset >= bytes.size()) break;
    std::size_t prefix = 0;
    const std::size_t length = sequence_length(bytes, offset, prefix);
    if (length == 0) return false;
    offset += length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t length = sequence_length(bytes, offset, prefix);
    if (length == 0) {
      text += kReplacement;
      offset += prefix;
    } else {
      text.append(bytes.substr(offset, length));
      offset += length;
    }
  }
  return text;
}

std::string_view valid_utf8(std::string_view bytes, std::string& repaired) {
  if (is_valid_utf8(bytes)) return bytes;
  repaired = decode_utf8_lossy(bytes);
  return repaired;
}

std::string shorten_utf8(std::string_view text, std::size_t max_characters) {
  if (max_characters == 0) return {};
  // Every character takes at most four bytes, so a longer text is cut for
  // sure, and decoding only its start still yields more characters than we keep.
  const std::size_t enough_bytes = 4 * max_characters + 4;
  std::string shortened = decode_utf8_lossy(text.substr(0, enough_bytes));
  std::size_t characters = 0;
  for (std::size_t offset = 0; offset < shortened.size(); ++offset) {
    if (is_continuation(shortened[offset])) continue;
    if (++characters == max_characters) {
      // The last character that fits; keep it only if nothing follows it.
      std::size_t end = offset + 1;
      while (end < shortened.size() && is_continuation(shortened[end])) ++end;
      if (end == shortened.size() && text.size() <= enough_bytes) return shortened;
      shortened.resize(offset);
      shortened += kEllipsis;
      return shortened;
    }
  }
  return shortened;
}

std::size_t white_space_length(std::string_view text, std::size_t offset) {
  const auto byte = static_cast<unsigned char>(text[offset]);
  if (byte < 0x80) return is_ascii_space(byte) ? 1 : 0;
  auto at = [&](std::size_t i) {
    return offset + i < text.size() ? static_cast<unsigned char>(text[offset + i]) : 0;
  };
  // The non-ASCII members of Unicode's White_Space property.
  if (byte == 0xC2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (byte == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;  // U+1680
  if (byte == 0xE2 && at(1) == 0x80) {
    const auto third = at(2);
    // U+2000–200A, U+2028, U+2029, U+202F
    if (third <= 0x8A || third == 0xA8 || third == 0xA9 || third == 0xAF) return 3;
    return 0;
  }
  if (byte == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (byte == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace tidewatch
