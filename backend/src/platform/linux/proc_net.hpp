#pragma once

#include <optional>
#include <string_view>

#include "platform/socket_table.hpp"

namespace tidewatch {

// Reads one line of /proc/net/tcp, tcp6, udp or udp6 (proc(5)); `protocol`
// is "TCP" or "UDP", after the file. Nothing for the heading line, a line
// that does not read as a socket, a socket no process holds (inode 0) and a
// socket without a port to show (an unbound one). `owner` is left empty.
std::optional<KernelSocket> parse_proc_net_line(std::string_view line, std::string_view protocol);

}  // namespace tidewatch
