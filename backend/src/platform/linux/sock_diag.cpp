// sock_diag messages as data (netlink(7), sock_diag(7)): reading a dump's
// datagrams and writing the requests. No socket is opened here; see
// sock_diag_socket.cpp for that.
#include "platform/linux/sock_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

#include "platform/linux/socket_text.hpp"

namespace tidewatch {
namespace {

// Copies a T out of `bytes` at `offset`; the caller has checked the length.
// Netlink data is only 4-byte aligned and a received buffer need not be
// aligned at all, so nothing is read in place.
template <class T>
T read_at(std::span<const std::byte> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Each address word is in network byte order; in memory that is the
// address's own byte sequence.
std::array<std::uint8_t, 16> address_bytes(const __be32 (&words)[4]) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), words, bytes.size());
  return bytes;
}

// tcp_info has grown over the kernel's versions, and the kernel sends the
// length it knows: a counter counts only when the attribute reaches past it.
std::optional<std::uint64_t> tcp_info_counter(std::span<const std::byte> info, std::size_t offset) {
  if (info.size() < offset + sizeof(std::uint64_t)) return std::nullopt;
  return read_at<std::uint64_t>(info, offset);
}

// Reads the attributes after an inet_diag_msg; false when one runs past the end.
bool read_attributes(std::span<const std::byte> attributes, DiagSocket& socket) {
  while (!attributes.empty()) {
    if (attributes.size() < sizeof(nlattr)) return false;
    const auto attribute = read_at<nlattr>(attributes, 0);
    if (attribute.nla_len < sizeof(nlattr) || attribute.nla_len > attributes.size()) return false;
    if ((attribute.nla_type & NLA_TYPE_MASK) == INET_DIAG_INFO) {
      const auto info = attributes.subspan(NLA_HDRLEN, attribute.nla_len - NLA_HDRLEN);
      socket.bytes_acked = tcp_info_counter(info, offsetof(tcp_info, tcpi_bytes_acked));
      socket.bytes_received = tcp_info_counter(info, offsetof(tcp_info, tcpi_bytes_received));
    }
    // The last attribute need not be padded to its alignment.
    attributes =
        attributes.subspan(std::min<std::size_t>(NLA_ALIGN(attribute.nla_len), attributes.size()));
  }
  return true;
}

std::optional<DiagSocket> read_socket(std::span<const std::byte> payload, int protocol) {
  if (payload.size() < sizeof(inet_diag_msg)) return std::nullopt;
  const auto message = read_at<inet_diag_msg>(payload, 0);
  if (message.idiag_family != AF_INET && message.idiag_family != AF_INET6) return std::nullopt;
  DiagSocket socket;
  socket.identity = SocketIdentity{
      .family = message.idiag_family,
      .protocol = protocol,
      .local_address = address_bytes(message.id.idiag_src),
      .remote_address = address_bytes(message.id.idiag_dst),
      .local_port = ntohs(message.id.idiag_sport),
      .remote_port = ntohs(message.id.idiag_dport),
      .interface = message.id.idiag_if,
      // The kernel splits the 64-bit cookie into two words, low word first.
      .cookie = std::uint64_t{message.id.idiag_cookie[0]} |
                std::uint64_t{message.id.idiag_cookie[1]} << 32,
  };
  socket.state = message.idiag_state;
  socket.uid = message.idiag_uid;
  socket.inode = message.idiag_inode;
  if (!read_attributes(payload.subspan(NLMSG_ALIGN(sizeof(inet_diag_msg))), socket)) {
    return std::nullopt;
  }
  return socket;
}

// An error number as netlink carries it: 0 for none, or an errno negated.
// Nothing when the payload is too short or the number is none of those.
std::optional<int> read_error(std::span<const std::byte> payload) {
  constexpr int kLargestErrno = 4095;  // the kernel's MAX_ERRNO
  if (payload.size() < sizeof(int)) return std::nullopt;
  const int error = read_at<int>(payload, 0);
  if (error > 0 || error < -kLargestErrno) return std::nullopt;
  return error;
}

// Every state but TIME_WAIT (6) and NEW_SYN_RECV (12): no process holds
// those, and on a busy server they can outnumber the rest.
constexpr std::uint32_t kHeldStates = ~((1U << 6) | (1U << 12));

template <class Body>
std::vector<std::byte> request(const nlmsghdr& header, const Body& body) {
  std::vector<std::byte> bytes(sizeof header + sizeof body);
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, &body, sizeof body);
  return bytes;
}

}  // namespace

std::optional<DiagDatagram> parse_diag_datagram(std::span<const std::byte> bytes, int protocol) {
  static_assert(NLMSG_ALIGN(sizeof(inet_diag_msg)) == sizeof(inet_diag_msg));
  DiagDatagram datagram;
  while (!bytes.empty()) {
    if (bytes.size() < sizeof(nlmsghdr)) return std::nullopt;
    const auto header = read_at<nlmsghdr>(bytes, 0);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size()) {
      return std::nullopt;
    }
    const auto payload = bytes.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    switch (header.nlmsg_type) {
      case SOCK_DIAG_BY_FAMILY:
      case TCPDIAG_GETSOCK: {  // the answer to tcp_dump_request, type for type
        auto socket = read_socket(payload, protocol);
        if (!socket) return std::nullopt;
        datagram.sockets.push_back(*socket);
        break;
      }
      case NLMSG_DONE:
      case NLMSG_ERROR: {
        // An acknowledgement carries 0; a refusal, or a dump's end cut
        // short, the error. A dump's end may also carry nothing.
        const std::optional<int> error = read_error(payload);
        if (!error && (header.nlmsg_type == NLMSG_ERROR || payload.size() >= sizeof(int))) {
          return std::nullopt;
        }
        datagram.end = error.value_or(0) == 0 ? DiagEnd::done : DiagEnd::refused;
        datagram.error = -error.value_or(0);
        return datagram;
      }
      default: break;  // NLMSG_NOOP and anything newer kernels may add
    }
    bytes = bytes.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), bytes.size()));
  }
  return datagram;
}

namespace {

// A SOCK_DIAG_BY_FAMILY dump of the sockets of one family and protocol in
// `states` (a bit per TCP state number), with the extensions asked for.
std::vector<std::byte> states_dump_request(int family, int protocol, std::uint32_t states,
                                           std::uint8_t extensions, std::uint32_t sequence) {
  nlmsghdr header{};
  header.nlmsg_len = sizeof(nlmsghdr) + sizeof(inet_diag_req_v2);
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = sequence;
  inet_diag_req_v2 body{};
  body.sdiag_family = static_cast<std::uint8_t>(family);
  body.sdiag_protocol = static_cast<std::uint8_t>(protocol);
  body.idiag_ext = extensions;
  body.idiag_states = states;
  return request(header, body);
}

}  // namespace

std::vector<std::byte> dump_request(int family, int protocol, std::uint32_t sequence) {
  const std::uint8_t extensions = protocol == IPPROTO_TCP ? 1U << (INET_DIAG_INFO - 1) : 0;
  return states_dump_request(family, protocol, kHeldStates, extensions, sequence);
}

std::vector<std::byte> tcp_dump_request(std::uint32_t sequence) {
  nlmsghdr header{};
  header.nlmsg_len = sizeof(nlmsghdr) + sizeof(inet_diag_req);
  header.nlmsg_type = TCPDIAG_GETSOCK;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = sequence;
  inet_diag_req body{};  // the family is not read: the kernel walks for both
  body.idiag_family = AF_UNSPEC;
  body.idiag_ext = 1U << (INET_DIAG_INFO - 1);
  body.idiag_states = kHeldStates;
  return request(header, body);
}

std::vector<std::byte> destroy_request(const SocketIdentity& identity, std::uint32_t sequence) {
  nlmsghdr header{};
  header.nlmsg_len = sizeof(nlmsghdr) + sizeof(inet_diag_req_v2);
  header.nlmsg_type = SOCK_DESTROY;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  header.nlmsg_seq = sequence;
  inet_diag_req_v2 body{};
  body.sdiag_family = static_cast<std::uint8_t>(identity.family);
  body.sdiag_protocol = static_cast<std::uint8_t>(identity.protocol);
  body.idiag_states = ~0U;
  body.id.idiag_sport = htons(identity.local_port);
  body.id.idiag_dport = htons(identity.remote_port);
  std::memcpy(body.id.idiag_src, identity.local_address.data(), identity.local_address.size());
  std::memcpy(body.id.idiag_dst, identity.remote_address.data(), identity.remote_address.size());
  body.id.idiag_if = identity.interface;
  body.id.idiag_cookie[0] = static_cast<std::uint32_t>(identity.cookie);
  body.id.idiag_cookie[1] = static_cast<std::uint32_t>(identity.cookie >> 32);
  return request(header, body);
}

std::optional<KernelSocket> kernel_socket(const DiagSocket& socket) {
  auto kernel = lsof_socket(socket.identity, socket.state, socket.uid, socket.inode);
  if (!kernel) return std::nullopt;
  kernel->identity = socket.identity;
  if (socket.identity.protocol == IPPROTO_TCP) {
    kernel->bytes_sent = socket.bytes_acked;
    kernel->bytes_received = socket.bytes_received;
  }
  return kernel;
}

namespace {

// TCP_FIN_WAIT1, TCP_FIN_WAIT2, TCP_TIME_WAIT, TCP_LAST_ACK and TCP_CLOSING
// (include/net/tcp_states.h).
constexpr std::uint32_t kClosingStates = (1U << 4) | (1U << 5) | (1U << 6) | (1U << 9) | (1U << 11);

}  // namespace

std::vector<std::byte> closing_dump_request(int family, std::uint32_t sequence) {
  return states_dump_request(family, IPPROTO_TCP, kClosingStates, 0, sequence);
}

std::optional<ClosingDiagDatagram> parse_closing_datagram(std::span<const std::byte> bytes) {
  // The layout is a dump's; only the timer, which DiagSocket does not keep,
  // is read again from each socket's message.
  const auto datagram = parse_diag_datagram(bytes, IPPROTO_TCP);
  if (!datagram) return std::nullopt;
  ClosingDiagDatagram closing;
  closing.end = datagram->end;
  closing.error = datagram->error;
  std::size_t next = 0;
  while (!bytes.empty() && next < datagram->sockets.size()) {
    const auto header = read_at<nlmsghdr>(bytes, 0);
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY || header.nlmsg_type == TCPDIAG_GETSOCK) {
      const auto message = read_at<inet_diag_msg>(bytes, NLMSG_HDRLEN);
      const DiagSocket& socket = datagram->sockets[next++];
      closing.sockets.push_back(ClosingDiagSocket{.identity = socket.identity,
                                                  .state = socket.state,
                                                  .inode = socket.inode,
                                                  .expires_ms = message.idiag_expires});
    }
    bytes = bytes.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), bytes.size()));
  }
  return closing;
}

}  // namespace tidewatch
