/*
 * Spells JSON for output, as whole strings or piece by piece through JsonWriter. Text that a quick
 * scan finds plain is appended in one go; other text is first repaired to valid UTF-8 and then
 * escaped. The writer's commas hang on after_value_: a finished value or closing bracket sets it,
 * an opening bracket or a key clears it, and separate() reads it before the next piece. Nesting is
 * not checked, so callers must open, name and close in a valid order.
 */
#include "text/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "text/utf8.hpp"

namespace tidewatch {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the run not yet copied. Runs go out whole when an escape interrupts them: for a"b,
  // first a, then the escaped quote, and b after the loop.
  std::size_t clean_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(clean_from, i - clean_from));
    clean_from = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
  }
  out.append(text.substr(clean_from));
}

// Whether `text` goes into JSON as it is: ASCII with no control character,
// quote or backslash, as nearly every text of ours is (addresses, states,
// names, most command lines). Eight bytes at a time.
bool is_plain(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // With no high bit set, a byte below n (n <= 0x80) borrows into its own
  // high bit, and a byte equal to b is a zero byte of word ^ b.
  const auto any_below = [](std::uint64_t word, std::uint64_t n) {
    // For n = 0x20, byte 0x1F wraps to 0xFF and is caught, while 0x20 gives 0. A borrow can
    // wrongly mark the next higher byte, but only when a lower one truly matched, so the yes or no
    // stays right.
    return ((word - kOnes * n) & ~word & kHigh) != 0;
  };
  const auto any_equal = [&any_below](std::uint64_t word, std::uint64_t b) {
    return any_below(word ^ (kOnes * b), 1);
  };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    // The high-bit test must come first, as the two helpers rely on bytes below 0x80.
    if ((word & kHigh) != 0 || any_below(word, 0x20) || any_equal(word, '"') ||
        any_equal(word, '\\')) {
      return false;
    }
  }
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') return false;
  }
  return true;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  if (is_plain(text)) {
    out.append(text);
    out += '"';
    return;
  }
  std::string repaired;
  append_escaped(out, valid_utf8(text, repaired));
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

std::string json_boolean(bool value) {
  std::string json;
  JsonWriter(json).boolean(value);
  return json;
}

std::string json_null() {
  std::string json;
  JsonWriter(json).null();
  return json;
}

std::string json_object_of(std::string_view name, std::string json) {
  std::string opening;
  // Left open on purpose: this writes only {"name": and the closing brace is added by hand after
  // the value.
  JsonWriter(opening).begin_object().key(name);
  json.insert(0, opening);
  json += '}';
  return json;
}

JsonWriter& JsonWriter::open(char bracket) {
  separate();
  out_ += bracket;
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  // A closed array or object is itself a value of whatever encloses it, so a sibling after it
  // needs a comma.
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  out_ += '"';
  out_.append(name);
  out_ += "\":";
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t value) {
  separate();
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
  // room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) { return raw(value ? "true" : "false"); }

JsonWriter& JsonWriter::null() { return raw("null"); }

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  after_value_ = true;
  return *this;
}

}  // namespace tidewatch
