#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tidewatch {

// `text` with C0 and C1 control characters and DEL written as \xNN, byte by
// byte, as lsof writes them in names: what a terminal would read as an
// escape sequence (a title, a colour, a cursor move) shows as text instead.
// Bytes that are not UTF-8 become U+FFFD first. Every text that reaches a
// terminal or the page and came from outside (names, commands, another
// machine's words, a system's error) passes it.
std::string printable(std::string_view bytes);

// The character at `offset` of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> character_at(std::string_view text, std::size_t offset);

}  // namespace tidewatch
