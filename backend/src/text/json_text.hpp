#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidewatch {

// Appends `text` to `out` as a JSON string literal, quotes included. Bytes
// that are not UTF-8 become U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

std::string json_string(std::string_view text);

// Writes one JSON value into `out`, piece by piece: the one place that knows
// how JSON is spelled on the way out. The writer puts the commas between
// elements and members; the caller opens, names, writes and closes.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  // The next member's name: plain ASCII with nothing to escape, as every
  // member name of ours is.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& number(std::uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // `json` must be one complete JSON value.
  JsonWriter& raw(std::string_view json);

 private:
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  void separate() {
    if (after_value_) out_ += ',';
  }

  std::string& out_;
  bool after_value_ = false;  // a value ended last, so the next one needs a comma
};

}  // namespace tidewatch
