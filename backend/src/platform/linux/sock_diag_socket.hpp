#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/expected.hpp"
#include "platform/linux/sock_diag.hpp"
#include "platform/socket_table.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// One NETLINK_SOCK_DIAG socket and the conversations held over it, closed
// when it goes. It answers for the network namespace it was made in, from
// whichever thread asks.
class DiagChannel {
 public:
  // A new socket in the calling thread's network namespace; where none can
  // be made, every request fails with the reason.
  DiagChannel();
  // Takes over `fd`, a NETLINK_SOCK_DIAG socket made wherever it was made.
  explicit DiagChannel(int fd);
  // A channel that fails every request with `failure`.
  explicit DiagChannel(SystemError failure);
  ~DiagChannel();
  DiagChannel(DiagChannel&& other) noexcept;
  DiagChannel(const DiagChannel&) = delete;
  DiagChannel& operator=(const DiagChannel&) = delete;
  DiagChannel& operator=(DiagChannel&&) = delete;

  // Why no request can be made, if none can.
  std::optional<SystemError> failure() const;

  // Sends `request` and reads the kernel's answer up to its end, adding the
  // sockets it lists to `sockets`; `protocol` is the IPPROTO_ number the
  // request asked for. An answer that breaks off before its end leaves the
  // rest of it queued, where the next request would read it as its own: from
  // then on every request fails with the error that broke it.
  std::optional<SystemError> ask(const std::vector<std::byte>& request, int protocol,
                                 std::vector<DiagSocket>& sockets);

 private:
  std::optional<SystemError> send(const std::vector<std::byte>& request) const;
  std::optional<SystemError> receive(int protocol, std::vector<DiagSocket>& sockets);
  void break_off(SystemError failure);

  int fd_ = -1;
  SystemError failure_{};  // why fd_ is -1
  std::vector<std::byte> buffer_;
};

// Every socket of one family (AF_INET, AF_INET6) and protocol (IPPROTO_TCP,
// IPPROTO_UDP) of this network namespace, as a sock_diag dump lists it. Any
// user may ask. Fails with the system error when the kernel refuses (no
// sock_diag, no diagnostics for that protocol: ENOENT, EPROTONOSUPPORT) and
// with EBADMSG when its answer does not read as sock_diag messages.
Expected<std::vector<DiagSocket>, SystemError> dump_diag_sockets(int family, int protocol);
// The same, of the namespace `channel` answers for.
Expected<std::vector<DiagSocket>, SystemError> dump_diag_sockets(DiagChannel& channel, int family,
                                                                 int protocol);

// Every TCP socket of both families, IPv4 and IPv6 mixed in the kernel's
// order, from one walk of its table (tcp_dump_request); fails as
// dump_diag_sockets does.
Expected<std::vector<DiagSocket>, SystemError> dump_tcp_sockets();
Expected<std::vector<DiagSocket>, SystemError> dump_tcp_sockets(DiagChannel& channel);

// Asks the kernel to destroy the socket `identity` names (SOCK_DESTROY), as
// a reset would: the kernel checks the cookie, so a newer socket on the same
// addresses is never hit. Nothing when it did; EPERM without CAP_NET_ADMIN,
// EOPNOTSUPP on a kernel without CONFIG_INET_DIAG_DESTROY, ENOENT or ESTALE
// when that socket no longer exists. The kernel looks only in the namespace
// of the socket that asks: a socket of another namespace is ENOENT there.
std::optional<SystemError> destroy_diag_socket(const SocketIdentity& identity);
std::optional<SystemError> destroy_diag_socket(DiagChannel& channel,
                                               const SocketIdentity& identity);

// The TCP socket with this cookie in a fresh dump of each family through
// `channel`, its owner named; nothing when no socket has it, or no process
// holds the one that has. Fails only when neither family can be dumped.
Expected<std::optional<KernelSocket>, SystemError> find_diag_tcp_socket(DiagChannel& channel,
                                                                        std::uint64_t cookie);

// The TCP sockets of one family of this network namespace in a closing
// state (closing_dump_request), each with its timer; any user may ask. Fails
// as dump_diag_sockets does.
Expected<std::vector<ClosingDiagSocket>, SystemError> dump_closing_tcp_sockets(int family);

}  // namespace tidewatch
