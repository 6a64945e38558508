#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tidewatch {

// Copies `bytes`, replacing each ill-formed UTF-8 sequence with U+FFFD. One
// replacement stands for the longest prefix of a well-formed sequence (the
// Unicode "maximal subpart" rule), so "\xE2\x82" becomes one U+FFFD, not two.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// `bytes` when they are valid UTF-8, which they nearly always are, without a
// copy; otherwise their repair (as decode_utf8_lossy), kept in `repaired`.
std::string_view valid_utf8(std::string_view bytes, std::string& repaired);

// `text` as valid UTF-8 (as decode_utf8_lossy) of at most `max_characters`
// characters, the last of them "…" when the text was cut. Only the start of
// a long text is read, so a text of megabytes costs no more than a short one.
std::string shorten_utf8(std::string_view text, std::size_t max_characters);

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_space(unsigned char byte) {
  return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// Length of the Unicode white-space character that starts `text` at `offset`
// (1 to 3 bytes), or 0 when the character there is not white space. `text`
// must be valid UTF-8.
std::size_t white_space_length(std::string_view text, std::size_t offset);

}  // namespace tidewatch
