#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "platform/platform.hpp"
#include "port_scanner/port_info.hpp"

namespace tidewatch {

// The work of the five page commands. Each blocks its thread for as long as
// it takes (a scan, the one-second wait of a termination) and keeps nothing
// between calls. Errors are the texts the page shows.

Expected<std::vector<PortInfo>, std::string> get_port_info(Platform& platform);
Expected<std::vector<PortInfo>, std::string> refresh_ports(Platform& platform);

// SIGTERM, then SIGKILL one second later if the process is still listed.
// True means a listed process was signalled, not that it has ended.
Expected<bool, std::string> kill_process_by_pid(Platform& platform, Pid pid);

bool check_process_exists(Platform& platform, Pid pid);

struct ProcessDetails {
  std::string name;
  std::string command_line;  // arguments joined with single spaces
};
std::optional<ProcessDetails> get_process_details(Platform& platform, Pid pid);

}  // namespace tidewatch
