#include "text/fields.hpp"

#include "text/utf8.hpp"

namespace tidewatch {
namespace {

std::size_t blank_at(std::string_view line, std::size_t offset) {
  return line[offset] == ' ' || line[offset] == '\t' ? 1 : 0;
}

// ASCII decided inline, since nearly every byte of lsof's output is ASCII.
std::size_t white_space_at(std::string_view line, std::size_t offset) {
  const auto byte = static_cast<unsigned char>(line[offset]);
  if (byte < 0x80) return is_ascii_space(byte) ? 1 : 0;
  return white_space_length(line, offset);
}

// `space_at` gives the length of the white space at an offset, 0 for none;
// a lambda each, so that each way of splitting is compiled with its test inline.
template <class SpaceAt>
std::size_t split(std::string_view line, std::span<std::string_view> fields, SpaceAt space_at) {
  std::size_t found = 0;
  std::size_t offset = 0;
  while (offset < line.size() && found < fields.size()) {
    if (const std::size_t space = space_at(line, offset)) {
      offset += space;
      continue;
    }
    const std::size_t start = offset;
    while (offset < line.size() && space_at(line, offset) == 0) ++offset;
    fields[found++] = line.substr(start, offset - start);
  }
  return found;
}

}  // namespace

std::size_t split_fields(std::string_view line, std::span<std::string_view> fields,
                         FieldSpaces spaces) {
  if (spaces == FieldSpaces::blank) {
    return split(line, fields,
                 [](std::string_view text, std::size_t offset) { return blank_at(text, offset); });
  }
  return split(line, fields, [](std::string_view text, std::size_t offset) {
    return white_space_at(text, offset);
  });
}

}  // namespace tidewatch
