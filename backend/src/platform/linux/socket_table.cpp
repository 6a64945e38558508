// Socket table for Linux: sock_diag netlink dumps (sock_diag(7)), with
// /proc/net/{tcp,tcp6,udp,udp6} (proc(5)) where netlink is refused. Both are
// open to every user, whoever holds the sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>

#include "platform/linux/proc_net.hpp"
#include "platform/linux/sock_diag_socket.hpp"
#include "platform/posix/files.hpp"
#include "platform/user_name.hpp"
#include "text/fields.hpp"
#include "text/numbers.hpp"

namespace tidewatch {
namespace {

struct Endpoint {
  std::string address;  // "*" for the wildcard address
  std::uint16_t port = 0;
  bool is_zero = false;  // address and port both zero: no far end
  bool is_ipv6 = false;
};

// "0100007F:1F90": the address as the kernel prints it, in 32-bit words of
// host byte order (so the bytes in memory are the address's own), then the
// port as a number.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const auto port = parse_unsigned<std::uint16_t>(text.substr(colon + 1), 16);
  if (!port || text.size() - colon - 1 != 4) return std::nullopt;
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;

  std::array<unsigned char, 16> bytes{};
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    const auto value = parse_unsigned<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  Endpoint endpoint;
  endpoint.port = *port;
  endpoint.is_ipv6 = hex.size() == 32;
  const std::size_t size = endpoint.is_ipv6 ? 16 : 4;
  const bool any =
      std::all_of(bytes.begin(), bytes.begin() + size, [](unsigned char b) { return b == 0; });
  endpoint.is_zero = any && *port == 0;

  // lsof's forms: "*" for any address, an IPv4-mapped IPv6 address as plain
  // IPv4, other IPv6 addresses in brackets.
  constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  std::array<char, INET6_ADDRSTRLEN> text_buffer{};
  if (any) {
    endpoint.address = "*";
  } else if (!endpoint.is_ipv6) {
    ::inet_ntop(AF_INET, bytes.data(), text_buffer.data(), text_buffer.size());
    endpoint.address = text_buffer.data();
  } else if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    ::inet_ntop(AF_INET, bytes.data() + 12, text_buffer.data(), text_buffer.size());
    endpoint.address = text_buffer.data();
  } else {
    ::inet_ntop(AF_INET6, bytes.data(), text_buffer.data(), text_buffer.size());
    endpoint.address = std::string("[") + text_buffer.data() + "]";
  }
  return endpoint;
}

std::string written(const Endpoint& endpoint) {
  return endpoint.address + ":" + (endpoint.port == 0 ? "*" : std::to_string(endpoint.port));
}

// The kernel's TCP state numbers (include/net/tcp_states.h), by lsof's names.
std::string tcp_state(std::string_view hex) {
  constexpr std::array<std::string_view, 12> kStates{
      "ESTABLISHED", "SYN_SENT",   "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
      "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",   "SYN_RECV"};
  const auto number = parse_unsigned<unsigned>(hex, 16);
  if (!number || *number < 1 || *number > kStates.size()) return "UNKNOWN";
  return std::string(kStates[*number - 1]);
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
  const auto uid = parse_unsigned<std::uint32_t>(fields[kUid], 10);
  const auto inode = parse_unsigned<std::uint64_t>(fields[kInode], 10);
  if (!local || !remote || !uid || !inode || local->is_ipv6 != remote->is_ipv6) return std::nullopt;
  if (*inode == 0) return std::nullopt;

  KernelSocket socket;
  socket.port = remote->is_zero ? local->port : remote->port;
  if (socket.port == 0) return std::nullopt;
  socket.protocol = std::string(protocol);
  socket.state = protocol == "TCP" ? tcp_state(fields[kState]) : "UNKNOWN";
  socket.local_address = written(*local);
  if (!remote->is_zero) socket.remote_address = written(*remote);
  socket.family = local->is_ipv6 ? "IPv6" : "IPv4";
  socket.socket_id = std::to_string(*inode);
  socket.uid = *uid;
  return socket;
}

namespace {

struct Kind {
  int family;
  int protocol;
  const char* proc_file;  // the same sockets in /proc/net
  std::string_view protocol_name;
};
constexpr std::array<Kind, 4> kKinds{{{AF_INET, IPPROTO_TCP, "/proc/net/tcp", "TCP"},
                                      {AF_INET6, IPPROTO_TCP, "/proc/net/tcp6", "TCP"},
                                      {AF_INET, IPPROTO_UDP, "/proc/net/udp", "UDP"},
                                      {AF_INET6, IPPROTO_UDP, "/proc/net/udp6", "UDP"}}};

// The sockets of one kind from /proc/net, where sock_diag is refused (a
// kernel without it, a sandbox that forbids netlink): no cookies, no counters.
std::optional<SystemError> read_proc_net(const Kind& kind, std::vector<KernelSocket>& sockets) {
  auto contents = read_whole_file(kind.proc_file);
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
    if (auto socket = parse_proc_net_line(line, kind.protocol_name)) {
      sockets.push_back(std::move(*socket));
    }
  }
  return std::nullopt;
}

class LinuxSocketTable final : public SocketTable {
 public:
  Expected<std::vector<KernelSocket>, SystemError> list_sockets() override {
    using Result = Expected<std::vector<KernelSocket>, SystemError>;
    std::vector<KernelSocket> sockets;
    // The dumps first, then room for all their sockets at once: a list of
    // 10,000 sockets that grows as it goes moves megabytes each time.
    std::array<std::vector<DiagSocket>, kKinds.size()> dumps;
    std::array<std::vector<KernelSocket>, kKinds.size()> from_proc;
    std::size_t count = 0;
    // TCP in one walk of the kernel's table where it can; the families
    // then go apart again, IPv4 first, in the order a dump each gives.
    bool tcp_dumped = false;
    if (auto tcp = dump_tcp_sockets()) {
      tcp_dumped = true;
      const auto ipv6 = std::stable_partition(tcp->begin(), tcp->end(), [](const DiagSocket& s) {
        return s.identity.family == AF_INET;
      });
      dumps[1].assign(ipv6, tcp->end());
      tcp->erase(ipv6, tcp->end());
      dumps[0] = std::move(*tcp);
    }
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      if (kKinds[i].protocol == IPPROTO_TCP && tcp_dumped) {
        count += dumps[i].size();
        continue;
      }
      auto dumped = dump_diag_sockets(kKinds[i].family, kKinds[i].protocol);
      if (dumped) {
        dumps[i] = std::move(*dumped);
      } else if (auto error = read_proc_net(kKinds[i], from_proc[i])) {
        return Result::failure(*error);
      }
      count += dumps[i].size() + from_proc[i].size();
    }
    sockets.reserve(count);
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      for (const DiagSocket& diag : dumps[i]) {
        if (auto socket = kernel_socket(diag)) sockets.push_back(std::move(*socket));
      }
      std::move(from_proc[i].begin(), from_proc[i].end(), std::back_inserter(sockets));
    }
    std::map<std::uint32_t, std::string> owners;
    for (KernelSocket& socket : sockets) {
      auto [owner, inserted] = owners.try_emplace(socket.uid);
      if (inserted) owner->second = user_name(socket.uid);
      socket.owner = owner->second;
    }
    return sockets;
  }

  Expected<std::optional<KernelSocket>, SystemError> find_tcp_socket(
      std::uint64_t cookie) override {
    using Result = Expected<std::optional<KernelSocket>, SystemError>;
    std::optional<SystemError> failure;
    bool listed = false;
    for (const int family : {AF_INET, AF_INET6}) {
      auto dumped = dump_diag_sockets(family, IPPROTO_TCP);
      // A kernel without IPv6 still lists its IPv4 sockets.
      if (!dumped) {
        failure = dumped.error();
        continue;
      }
      listed = true;
      for (const DiagSocket& diag : *dumped) {
        if (diag.identity.cookie != cookie) continue;
        auto socket = kernel_socket(diag);
        if (socket) socket->owner = user_name(socket->uid);
        return Result(std::move(socket));
      }
    }
    if (!listed && failure) return Result::failure(*failure);
    return Result(std::nullopt);
  }

  std::optional<SystemError> destroy_socket(const SocketIdentity& identity) override {
    return destroy_diag_socket(identity);
  }

  std::uint32_t viewer_uid() override { return ::geteuid(); }
};

}  // namespace

SocketTable& system_socket_table() {
  static LinuxSocketTable table;
  return table;
}

}  // namespace tidewatch
