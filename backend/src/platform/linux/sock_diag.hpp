#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/socket_table.hpp"

namespace tidewatch {

// One socket as a sock_diag dump (SOCK_DIAG_BY_FAMILY, inet_diag(7)) gives it.
using DiagSocket = ListedSocket;

// How a datagram of the kernel's answer ends the answer, if it does.
enum class DiagEnd {
  more,     // the dump goes on in the next datagram
  done,     // NLMSG_DONE, or an acknowledgement without error
  refused,  // NLMSG_ERROR or NLMSG_DONE carrying an error number
};

struct DiagDatagram {
  std::vector<DiagSocket> sockets;
  DiagEnd end = DiagEnd::more;
  int error = 0;  // the errno of a refusal (positive)

  bool operator==(const DiagDatagram&) const = default;
};

// Reads one datagram received from a NETLINK_SOCK_DIAG socket: its netlink
// messages in order, up to the one that ends the answer. `protocol` is the
// IPPROTO_ number the request asked for, which the messages do not repeat.
// Nothing when the bytes are not well-formed: a length that runs past the
// end or is too short for what it must hold, a socket of a family other than
// AF_INET and AF_INET6. Reads no byte outside `bytes`.
std::optional<DiagDatagram> parse_diag_datagram(std::span<const std::byte> bytes, int protocol);

// The request for a dump of every socket of one family and protocol that a
// process may hold (TIME_WAIT and request sockets left out); for TCP it asks
// for tcp_info too.
std::vector<std::byte> dump_request(int family, int protocol, std::uint32_t sequence);

// The request for a dump of every TCP socket of both families that a process
// may hold, with tcp_info: the older TCPDIAG_GETSOCK request, which leaves
// the family open, so the kernel walks its table of connections once where
// a request per family walks all of it twice. Its answer reads as a dump's.
std::vector<std::byte> tcp_dump_request(std::uint32_t sequence);

// The request to destroy the one socket that `identity` names (SOCK_DESTROY),
// with an acknowledgement asked for.
std::vector<std::byte> destroy_request(const SocketIdentity& identity, std::uint32_t sequence);

// A TCP socket in a closing state as a dump of closing_dump_request gives
// it, with the time left on its timer.
struct ClosingDiagSocket {
  SocketIdentity identity;
  std::uint8_t state = 0;   // the kernel's TCP state number
  std::uint32_t inode = 0;  // 0 when no process holds it any more
  // idiag_expires: milliseconds until the kernel lets it go (TIME_WAIT), or
  // until its next retransmission or probe (an orphan still closing).
  std::uint32_t expires_ms = 0;

  bool operator==(const ClosingDiagSocket&) const = default;
};

struct ClosingDiagDatagram {
  std::vector<ClosingDiagSocket> sockets;
  DiagEnd end = DiagEnd::more;
  int error = 0;

  bool operator==(const ClosingDiagDatagram&) const = default;
};

// The request for a dump of the TCP sockets of one family in the states a
// connection passes through as it closes (FIN_WAIT1, FIN_WAIT2, TIME_WAIT,
// LAST_ACK, CLOSING): the ones dump_request leaves out, or that no process
// holds any more, which still keep their local port from a new bind.
std::vector<std::byte> closing_dump_request(int family, std::uint32_t sequence);

// Reads one datagram of the answer to closing_dump_request, as
// parse_diag_datagram reads a dump's; nothing when it is not well-formed.
std::optional<ClosingDiagDatagram> parse_closing_datagram(std::span<const std::byte> bytes);

}  // namespace tidewatch
