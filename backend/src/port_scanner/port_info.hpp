#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tidewatch {

// One open internet socket and the process that holds it.
struct PortInfo {
  std::uint16_t port = 0;
  std::string protocol;  // "TCP" or "UDP"
  std::uint32_t pid = 0;
  std::string process_name;  // lsof's COMMAND column, verbatim
  std::string command;       // the argument list joined with spaces, or "Unknown"
  std::string state;         // "LISTEN", "ESTABLISHED", …, or "UNKNOWN"
  // When the holding process started, as the process table gives it (null in
  // JSON when unknown). Passed back with a kill, it makes sure the kill
  // reaches this process and not one that took its pid later.
  std::optional<std::string> start_time;

  bool operator==(const PortInfo&) const = default;
};

// The JSON array the page receives: one object per record, members in
// declaration order.
std::string to_json(const std::vector<PortInfo>& records);
void append_json(std::string& out, const PortInfo& record);

}  // namespace tidewatch
