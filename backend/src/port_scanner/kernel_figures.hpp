#pragma once

#include <vector>

#include "platform/socket_table.hpp"
#include "port_scanner/port_info.hpp"

namespace tidewatch {

// Gives each record what the kernel's lists say of its socket, matched by
// the socket's id (lsof's DEVICE column, the kernel's inode): its byte
// counts and its cookie, from `after` where the socket is still there (the
// later figures), else from `before`. The id holds where addresses would
// not: several listeners sharing a port (SO_REUSEPORT), an IPv6 socket
// that lsof writes with IPv4 addresses, a socket several processes hold.
void add_kernel_figures(std::vector<PortInfo>& records, const std::vector<KernelSocket>& before,
                        const std::vector<KernelSocket>& after);

}  // namespace tidewatch
