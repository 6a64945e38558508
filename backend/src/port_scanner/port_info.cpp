#include "port_scanner/port_info.hpp"

#include <charconv>

#include "text/json_text.hpp"

namespace tidewatch {
namespace {

void append_number(std::string& out, std::uint32_t number) {
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

}  // namespace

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
  out += '}';
}

std::string to_json(const std::vector<PortInfo>& records) {
  std::string out;
  out.reserve(records.size() * 160 + 2);
  out += '[';
  for (const PortInfo& record : records) {
    if (&record != &records.front()) out += ',';
    append_json(out, record);
  }
  out += ']';
  return out;
}

}  // namespace tidewatch
