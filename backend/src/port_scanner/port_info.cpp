#include "port_scanner/port_info.hpp"

#include <charconv>

#include "text/json_text.hpp"
#include "text/utf8.hpp"

namespace tidewatch {
namespace {

void append_number(std::string& out, std::uint32_t number) {
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string shorten_command(std::string_view command) {
  // Every character takes at most four bytes, so a longer text is cut for
  // sure, and decoding only its start still yields more characters than we keep.
  constexpr std::size_t kEnoughBytes = 4 * kMaxCommandCharacters + 4;
  std::string text = decode_utf8_lossy(command.substr(0, kEnoughBytes));
  std::size_t characters = 0;
  for (std::size_t offset = 0; offset < text.size(); ++offset) {
    if (is_continuation(text[offset])) continue;
    if (++characters == kMaxCommandCharacters) {
      // The last character that fits; keep it only if nothing follows it.
      std::size_t end = offset + 1;
      while (end < text.size() && is_continuation(text[end])) ++end;
      if (end == text.size() && command.size() <= kEnoughBytes) return text;
      text.resize(offset);
      text += "\xE2\x80\xA6";  // …
      return text;
    }
  }
  return text;
}

void append_json(std::string& out, const PortInfo& record) {
  out += "{\"port\":";
  append_number(out, record.port);
  out += ",\"protocol\":";
  append_json_string(out, record.protocol);
  out += ",\"pid\":";
  append_number(out, record.pid);
  out += ",\"process_name\":";
  append_json_string(out, record.process_name);
  out += ",\"command\":";
  append_json_string(out, record.command);
  out += ",\"state\":";
  append_json_string(out, record.state);
  out += ",\"start_time\":";
  if (record.start_time) {
    append_json_string(out, *record.start_time);
  } else {
    out += "null";
  }
  out += ",\"local_address\":";
  append_json_string(out, record.local_address);
  out += ",\"remote_address\":";
  if (record.remote_address) {
    append_json_string(out, *record.remote_address);
  } else {
    out += "null";
  }
  out += ",\"family\":";
  append_json_string(out, record.family);
  out += '}';
}

std::string to_json(const std::vector<PortInfo>& records) {
  std::string out;
  out.reserve(records.size() * 240 + 2);
  out += '[';
  for (const PortInfo& record : records) {
    if (&record != &records.front()) out += ',';
    append_json(out, record);
  }
  out += ']';
  return out;
}

}  // namespace tidewatch
