#pragma once

#include <memory>
#include <string_view>

#include "platform/linux/sock_diag_socket.hpp"
#include "platform/socket_table.hpp"

namespace tidewatch {

// One look at the sockets of the namespace `channel` answers for, as
// SocketTable::look takes it: TCP of both families in one walk where the
// kernel can, then UDP. A kind whose dump is refused (a kernel without
// sock_diag, a sandbox that forbids netlink) is read from its file under
// `proc_net` instead ("/proc/net", or "/proc/PID/net" for the namespace of
// process PID), without cookies or counts; the look fails only where that
// file cannot be read either.
std::unique_ptr<SocketLook> look_at_sockets(DiagChannel& channel, std::string_view proc_net);

}  // namespace tidewatch
