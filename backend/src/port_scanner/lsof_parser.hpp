#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port_scanner/port_info.hpp"

namespace tidewatch {

// What one socket line of `lsof -i -P -n` says, before the process table
// completes it with the command line. The views point into the parsed line.
struct SocketLine {
  std::uint16_t port = 0;
  std::string_view protocol;  // "TCP" or "UDP"
  std::uint32_t pid = 0;
  std::string_view process_name;
  std::string state;
  std::string_view local_address;                  // "127.0.0.1:47801", "[::1]:631", "*:22"
  std::optional<std::string_view> remote_address;  // the far end of a connection
  std::string_view family;                         // "IPv4" or "IPv6"
  std::string_view socket_id;                      // the DEVICE column

  bool operator==(const SocketLine&) const = default;
};

// Applies the line rules to one line of valid UTF-8 without its line ending.
// Nothing means the line is not a socket line we can read, and is skipped.
std::optional<SocketLine> parse_lsof_line(std::string_view line);

// The process's whole name in place of lsof's COMMAND column, when that
// column is the name cut short or escaped the way lsof escapes it; otherwise
// the column unchanged. `system_name` is the name the process table gives.
std::string whole_process_name(std::string_view column, std::string_view system_name);

// Gives the command line for a pid: the joined arguments, or "Unknown".
using CommandLookup = std::function<std::string(std::uint32_t pid)>;

// Turns lsof's standard output into records as it arrives, so the scan never
// holds the whole output and parses while lsof is still writing. Splitting at
// line feeds first is safe before UTF-8 decoding: a line feed byte is never
// part of a multi-byte sequence.
class LsofOutputParser {
 public:
  explicit LsofOutputParser(CommandLookup lookup) : lookup_(std::move(lookup)) {}

  void feed(std::string_view bytes);
  // Room for this many records, when the caller knows roughly how many come.
  void reserve(std::size_t records) { records_.reserve(records); }
  // Parses a final line that had no line feed and hands over the records.
  std::vector<PortInfo> finish();

 private:
  void take_line(std::string_view bytes);

  CommandLookup lookup_;
  std::string partial_line_;
  bool heading_seen_ = false;
  std::vector<PortInfo> records_;
};

// The whole output at once; the records in line order.
std::vector<PortInfo> parse_lsof_output(std::string_view output, const CommandLookup& lookup);

}  // namespace tidewatch
