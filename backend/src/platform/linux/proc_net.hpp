#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/socket_table.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// Reads one line of /proc/net/tcp, tcp6, udp or udp6 (proc(5)); `protocol`
// is "TCP" or "UDP", after the file. Nothing for the heading line, a line
// that does not read as a socket, a socket no process holds (inode 0) and a
// socket without a port to show (an unbound one). `owner` is left empty.
std::optional<KernelSocket> parse_proc_net_line(std::string_view line, std::string_view protocol);

// Adds the sockets of one of those files at `path` to `sockets`, without
// cookies or byte counts, which /proc/net does not give. A missing file (a
// kernel without IPv6 has no tcp6) adds none; another failure to read it is
// the system error.
std::optional<SystemError> read_proc_net(const char* path, std::string_view protocol,
                                         std::vector<KernelSocket>& sockets);

}  // namespace tidewatch
