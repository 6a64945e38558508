#pragma once

#include <string>
#include <string_view>

namespace tidewatch {

// Appends `text` to `out` as a JSON string literal, quotes included. Bytes
// that are not UTF-8 become U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

std::string json_string(std::string_view text);

}  // namespace tidewatch
