// The kernel's socket tables as text: /proc/net/{tcp,tcp6,udp,udp6}
// (proc(5)), read where sock_diag is refused. Open to every user, whoever
// holds the sockets.
#include "platform/linux/proc_net.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/linux/socket_text.hpp"
#include "platform/posix/files.hpp"
#include "text/fields.hpp"
#include "text/numbers.hpp"

namespace tidewatch {
namespace {

struct Endpoint {
  std::array<std::uint8_t, 16> address{};  // network byte order; IPv4 fills the first four
  std::uint16_t port = 0;
  bool is_ipv6 = false;
};

// "0100007F:1F90": the address as the kernel prints it, in 32-bit words of
// host byte order (so the bytes in memory are the address's own), then the
// port as a number.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const std::string_view port_hex = text.substr(colon + 1);
  const auto port = parse_unsigned<std::uint16_t>(port_hex, 16);
  if (!port || port_hex.size() != 4) return std::nullopt;
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;

  Endpoint endpoint;
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    const auto value = parse_unsigned<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(endpoint.address.data() + word * 4, &*value, 4);
  }
  endpoint.port = *port;
  endpoint.is_ipv6 = hex.size() == 32;
  return endpoint;
}

// The columns: sl local_address rem_address st tx_queue:rx_queue tr:tm->when
// retrnsmt uid timeout inode, then more that are not read.
constexpr std::size_t kLocal = 1;
constexpr std::size_t kRemote = 2;
constexpr std::size_t kState = 3;
constexpr std::size_t kUid = 7;
constexpr std::size_t kInode = 9;
constexpr std::size_t kFieldsRead = kInode + 1;

}  // namespace

std::optional<KernelSocket> parse_proc_net_line(std::string_view line, std::string_view protocol) {
  std::array<std::string_view, kFieldsRead> fields;
  if (split_fields(line, fields, FieldSpaces::blank) < fields.size()) return std::nullopt;
  const auto local = parse_endpoint(fields[kLocal]);
  const auto remote = parse_endpoint(fields[kRemote]);
  const auto uid = parse_unsigned<std::uint32_t>(fields[kUid]);
  const auto inode = parse_unsigned<std::uint64_t>(fields[kInode]);
  if (!local || !remote || !uid || !inode || local->is_ipv6 != remote->is_ipv6) return std::nullopt;
  const bool tcp = protocol == "TCP";
  const SocketIdentity identity{
      .family = local->is_ipv6 ? AF_INET6 : AF_INET,
      .protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP,
      .local_address = local->address,
      .remote_address = remote->address,
      .local_port = local->port,
      .remote_port = remote->port,
  };
  // A state that is no number has no name, as one the kernel has not named.
  const auto state = tcp ? parse_unsigned<unsigned>(fields[kState], 16) : std::nullopt;
  return lsof_socket(identity, state.value_or(0), *uid, *inode);
}

std::optional<SystemError> read_proc_net(const char* path, std::string_view protocol,
                                         std::vector<KernelSocket>& sockets) {
  auto contents = read_whole_file(path);
  if (!contents) {
    // A kernel without IPv6 has no tcp6 and udp6: no such sockets.
    if (contents.error().code == ENOENT) return std::nullopt;
    return contents.error();
  }
  std::string_view rest(*contents);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (auto socket = parse_proc_net_line(line, protocol)) sockets.push_back(std::move(*socket));
  }
  return std::nullopt;
}

}  // namespace tidewatch
