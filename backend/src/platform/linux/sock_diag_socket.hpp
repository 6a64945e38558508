#pragma once

#include <optional>
#include <vector>

#include "base/expected.hpp"
#include "platform/linux/sock_diag.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// Every socket of one family (AF_INET, AF_INET6) and protocol (IPPROTO_TCP,
// IPPROTO_UDP) of this network namespace, as a sock_diag dump lists it. Any
// user may ask. Fails with the system error when the kernel refuses (no
// sock_diag, no diagnostics for that protocol: ENOENT, EPROTONOSUPPORT) and
// with EBADMSG when its answer does not read as sock_diag messages.
Expected<std::vector<DiagSocket>, SystemError> dump_diag_sockets(int family, int protocol);

// Every TCP socket of both families, IPv4 and IPv6 mixed in the kernel's
// order, from one walk of its table (tcp_dump_request); fails as
// dump_diag_sockets does.
Expected<std::vector<DiagSocket>, SystemError> dump_tcp_sockets();

// Asks the kernel to destroy the socket `identity` names (SOCK_DESTROY), as
// a reset would: the kernel checks the cookie, so a newer socket on the same
// addresses is never hit. Nothing when it did; EPERM without CAP_NET_ADMIN,
// EOPNOTSUPP on a kernel without CONFIG_INET_DIAG_DESTROY, ENOENT or ESTALE
// when that socket no longer exists.
std::optional<SystemError> destroy_diag_socket(const SocketIdentity& identity);

}  // namespace tidewatch
