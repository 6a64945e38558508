#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace tidewatch {

// Whether `text` is one or more decimal digits and nothing else, of any
// length: for numbers that are kept as text, such as a start time.
constexpr bool is_decimal(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `text` is one or more hexadecimal digits in lower case, as the
// container runtimes write their ids.
constexpr bool is_lowercase_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// `text` read whole as an unsigned number in `base` (10 or 16): digits only,
// no sign, no white space, no "0x", not empty, and a value Number holds.
// Nothing otherwise, where from_chars alone would take a prefix.
template <std::unsigned_integral Number>
std::optional<Number> parse_unsigned(std::string_view text, int base = 10) {
  if (text.empty()) return std::nullopt;
  Number value{};
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace tidewatch
