#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pid.hpp"

namespace tidewatch {

// What one socket line of `lsof -i -P -n` says, and no more: the scan
// completes it with what the process table knows of the process.
struct SocketLine {
  std::uint16_t port = 0;
  std::string protocol;  // "TCP" or "UDP"
  Pid pid = 0;
  std::string process_name;  // the COMMAND column, cut short and escaped as lsof writes it
  std::string state;
  std::string local_address;                  // "127.0.0.1:47801", "[::1]:631", "*:22"
  std::optional<std::string> remote_address;  // the far end of a connection
  std::string family;                         // "IPv4" or "IPv6"
  std::string socket_id;                      // the DEVICE column

  bool operator==(const SocketLine&) const = default;
};

// Applies the line rules to one line of valid UTF-8 without its line ending.
// Nothing means the line is not a socket line we can read, and is skipped.
std::optional<SocketLine> parse_lsof_line(std::string_view line);

// The process's whole name in place of lsof's COMMAND column, when that
// column is the name cut short or escaped the way lsof escapes it; otherwise
// the column unchanged. `system_name` is the name the process table gives.
std::string whole_process_name(std::string_view column, std::string_view system_name);

// Takes each socket line of the output, in line order.
using SocketLineSink = std::function<void(SocketLine&& line)>;

// Turns lsof's standard output into socket lines as it arrives, so the scan
// never holds the whole output and parses while lsof is still writing.
// Splitting at line feeds first is safe before UTF-8 decoding: a line feed
// byte is never part of a multi-byte sequence.
class LsofOutputParser {
 public:
  explicit LsofOutputParser(SocketLineSink sink) : sink_(std::move(sink)) {}

  void feed(std::string_view bytes);
  // Parses a final line that had no line feed.
  void finish();

 private:
  void take_line(std::string_view bytes);

  SocketLineSink sink_;
  std::string partial_line_;
  bool heading_seen_ = false;
};

// The whole output at once; the socket lines in line order.
std::vector<SocketLine> parse_lsof_output(std::string_view output);

}  // namespace tidewatch
