/*
 * Repairs the input to valid UTF-8 first, then decodes it character by character to choose between
 * copying and escaping.
 */
#include "text/printable.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "text/utf8.hpp"

namespace tidewatch {
std::pair<char32_t, std::size_t> character_at(std::string_view text, std::size_t offset) {
  const auto byte = static_cast<unsigned char>(text[offset]);
  if (byte < 0x80) return {byte, 1};
  const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
  // The mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes: C2 85 gives 2, then 2 << 6 | 5 = 0x85.
  char32_t value = byte & (0x7F >> length);
  for (std::size_t i = 1; i < length && offset + i < text.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[offset + i]) & 0x3F);
  }
  return {value, std::min(length, text.size() - offset)};
}

std::string printable(std::string_view bytes) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string repaired;
  // `text` may view `repaired`, which must therefore outlive the loop.
  const std::string_view text = valid_utf8(bytes, repaired);
  std::string out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const auto [c, length] = character_at(text, offset);
    // Tests the decoded value, as bytes 0x80 to 0x9F also continue ordinary characters; U+0085
    // becomes \xc2\x85.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[offset + i]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
      }
    } else {
      out.append(text.substr(offset, length));
    }
    offset += length;
  }
  return out;
}

}  // namespace tidewatch
