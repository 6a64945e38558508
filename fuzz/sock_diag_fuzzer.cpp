// Any bytes as a datagram from the kernel's sock_diag socket; the first byte
// picks the protocol the request asked for. The parser must not crash or
// read past the datagram, must find one socket per socket message before the
// answer's end, and every socket it finds must keep the invariants the
// scan and close_connection rely on.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_checks.hpp"
#include "platform/linux/sock_diag.hpp"

namespace {

using tidewatch::DiagSocket;
using tidewatch::fuzzing::contains_white_space;
using tidewatch::fuzzing::require;

// A deliberately naive walk over the messages, independent of the parser:
// how many socket messages come before the answer's end, or -1 when a
// header's length cannot be right.
long count_socket_messages(const std::uint8_t* data, std::size_t size) {
  long sockets = 0;
  std::size_t offset = 0;
  while (offset < size) {
    if (size - offset < 16) return -1;
    std::uint32_t length = 0;
    std::uint16_t type = 0;
    std::memcpy(&length, data + offset, 4);
    std::memcpy(&type, data + offset + 4, 2);
    if (length < 16 || length > size - offset) return -1;
    if (type == NLMSG_DONE || type == NLMSG_ERROR) return sockets;
    if (type == SOCK_DIAG_BY_FAMILY || type == TCPDIAG_GETSOCK) ++sockets;
    offset += (length + 3U) & ~3U;
  }
  return sockets;
}

void check_socket(const DiagSocket& socket, int protocol) {
  const auto& id = socket.identity;
  require(id.family == AF_INET || id.family == AF_INET6, "a socket is IPv4 or IPv6");
  require(id.protocol == protocol, "a socket has the protocol asked for");

  // The request that destroys it names it exactly as the dump did.
  const std::vector<std::byte> destroy = tidewatch::destroy_request(id, 1);
  require(destroy.size() == NLMSG_HDRLEN + sizeof(inet_diag_req_v2), "destroy request size");
  inet_diag_req_v2 body{};
  std::memcpy(&body, destroy.data() + NLMSG_HDRLEN, sizeof body);
  require(
      body.sdiag_family == id.family && ntohs(body.id.idiag_sport) == id.local_port &&
          ntohs(body.id.idiag_dport) == id.remote_port &&
          (std::uint64_t{body.id.idiag_cookie[1]} << 32 | body.id.idiag_cookie[0]) == id.cookie &&
          std::memcmp(body.id.idiag_src, id.local_address.data(), 16) == 0 &&
          std::memcmp(body.id.idiag_dst, id.remote_address.data(), 16) == 0,
      "destroy names the socket as the dump did");

  const auto kernel = tidewatch::kernel_socket(socket);
  if (!kernel) {
    require(socket.inode == 0 || (id.local_port == 0 && id.remote_port == 0) || id.remote_port == 0,
            "only a socket without holder or port is left out");
    return;
  }
  require(kernel->port != 0, "a listed socket has a port");
  require(kernel->socket_id == std::to_string(socket.inode), "the id is the inode");
  require(kernel->family == (id.family == AF_INET6 ? "IPv6" : "IPv4"), "family text");
  require(kernel->protocol == (protocol == IPPROTO_TCP ? "TCP" : "UDP"), "protocol text");
  require(!kernel->state.empty() && !contains_white_space(kernel->state), "state is one word",
          kernel->state);
  require(protocol == IPPROTO_TCP || (!kernel->bytes_sent && !kernel->bytes_received),
          "UDP has no byte counts");
  require(kernel->identity == id, "the socket keeps its identity");
  for (const std::string* address :
       {&kernel->local_address, kernel->remote_address ? &*kernel->remote_address : nullptr}) {
    if (address == nullptr) continue;
    require(address->find(':') != std::string::npos && !contains_white_space(*address),
            "an address is address:port", *address);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int protocol = data[0] % 2 == 0 ? IPPROTO_TCP : IPPROTO_UDP;
  const std::uint8_t* datagram = data + 1;
  const std::size_t length = size - 1;
  const auto parsed = tidewatch::parse_diag_datagram(
      std::span(reinterpret_cast<const std::byte*>(datagram), length), protocol);
  const long socket_messages = count_socket_messages(datagram, length);
  if (!parsed) return 0;
  require(socket_messages >= 0, "a datagram whose lengths cannot be right is rejected");
  require(parsed->sockets.size() == static_cast<std::size_t>(socket_messages),
          "one socket per socket message before the end");
  require(parsed->end != tidewatch::DiagEnd::refused || parsed->error > 0,
          "a refusal carries its error number");
  for (const DiagSocket& socket : parsed->sockets) check_socket(socket, protocol);
  return 0;
}
