#include "platform/linux/socket_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace tidewatch {

bool is_any_address(bool ipv6, const std::array<std::uint8_t, 16>& bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + (ipv6 ? 16 : 4),
                     [](std::uint8_t byte) { return byte == 0; });
}

namespace {

// Dotted decimal, as inet_ntop writes it; inet_ntop goes through a printf,
// which costs more than the rest of a socket's text when a list holds 10,000.
char* write_ipv4(char* out, const std::uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    out = std::to_chars(out, out + 3, unsigned{bytes[i]}).ptr;
  }
  return out;
}

}  // namespace

std::string lsof_endpoint(bool ipv6, const std::array<std::uint8_t, 16>& bytes,
                          std::uint16_t port) {
  constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Written into a buffer and made a string once: a list of 10,000 sockets
  // writes 20,000 of these, and a string that grows checks its room each time.
  // The longest is a bracketed IPv6 address, a colon and five digits.
  std::array<char, INET6_ADDRSTRLEN + 8> text{};
  char* out = text.data();
  if (is_any_address(ipv6, bytes)) {
    *out++ = '*';
  } else if (!ipv6) {
    out = write_ipv4(out, bytes.data());
  } else if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    out = write_ipv4(out, bytes.data() + 12);
  } else {
    *out++ = '[';
    ::inet_ntop(AF_INET6, bytes.data(), out, INET6_ADDRSTRLEN);
    out += std::strlen(out);
    *out++ = ']';
  }
  *out++ = ':';
  if (port == 0) {
    *out++ = '*';
  } else {
    out = std::to_chars(out, out + 5, port).ptr;
  }
  return std::string(text.data(), out);
}

std::string tcp_state_name(unsigned state) {
  constexpr std::array<std::string_view, 12> kStates{
      "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
      "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",   "SYN_RECV"};
  if (state < 1 || state > kStates.size()) return "UNKNOWN";
  return std::string(kStates[state - 1]);
}

std::optional<KernelSocket> lsof_socket(const SocketIdentity& identity, unsigned state,
                                        std::uint32_t uid, std::uint64_t inode) {
  if (inode == 0) return std::nullopt;
  const bool ipv6 = identity.family == AF_INET6;
  const bool connected =
      !is_any_address(ipv6, identity.remote_address) || identity.remote_port != 0;
  KernelSocket socket;
  socket.port = connected ? identity.remote_port : identity.local_port;
  if (socket.port == 0) return std::nullopt;
  const bool tcp = identity.protocol == IPPROTO_TCP;
  socket.protocol = tcp ? "TCP" : "UDP";
  socket.state = tcp ? tcp_state_name(state) : "UNKNOWN";
  socket.local_address = lsof_endpoint(ipv6, identity.local_address, identity.local_port);
  if (connected) {
    socket.remote_address = lsof_endpoint(ipv6, identity.remote_address, identity.remote_port);
  }
  socket.family = ipv6 ? "IPv6" : "IPv4";
  socket.socket_id = std::to_string(inode);
  socket.uid = uid;
  return socket;
}

}  // namespace tidewatch
