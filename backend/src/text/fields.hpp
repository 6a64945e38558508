#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tidewatch {

// What sets the fields of a line apart.
enum class FieldSpaces {
  // Spaces and tabs: the kernel's own tables (/proc/net), plain ASCII.
  blank,
  // Any Unicode white space (as white_space_length), as in lsof's columns,
  // whose names may hold any character. The line must be valid UTF-8.
  unicode,
};

// Splits `line` at runs of white space, skipping any before the first field,
// into `fields` from the first on. Returns how many it filled: fewer than
// `fields.size()` when the line has fewer fields; the fields after those
// that fit are not looked for.
std::size_t split_fields(std::string_view line, std::span<std::string_view> fields,
                         FieldSpaces spaces);

}  // namespace tidewatch
