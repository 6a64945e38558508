#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidewatch {

// Appends `text` to `out` as a JSON string literal, quotes included. Bytes
// that are not UTF-8 become U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

std::string json_string(std::string_view text);

// One value alone, as an answer that is a yes or no, or nothing.
std::string json_boolean(bool value);
std::string json_null();

// {"name":json}: `json`, one complete JSON value, as the one member of an
// object; `name` as JsonWriter::key takes it. The object is built in `json`'s
// own buffer: its bytes move up by the few of the object's opening, in place
// when the buffer has room to spare (as a grown one nearly always has),
// otherwise once into a larger one. A large value is never copied twice.
std::string json_object_of(std::string_view name, std::string json);

// Writes one JSON value into `out`, piece by piece. With the functions
// above, the one place that knows how JSON is spelled on the way out. The writer puts the commas
// between elements and members; the caller opens, names, writes and closes.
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
