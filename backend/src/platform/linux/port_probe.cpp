// Port probe for Linux: sock_diag's dump of closing TCP sockets
// (sock_diag(7)), the per-namespace sysctls ip_unprivileged_port_start and
// ip_local_reserved_ports under /proc/sys/net/ipv4 (proc(5)), capget(2) for
// CAP_NET_BIND_SERVICE, and plain bind(2) calls.
#include "platform/port_probe.hpp"

#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/linux/sock_diag_socket.hpp"
#include "platform/linux/socket_text.hpp"
#include "platform/user_files.hpp"
#include "text/numbers.hpp"

namespace tidewatch {
namespace {

// The initial PID namespace's inode, fixed by the kernel (PROC_PID_INIT_INO).
constexpr std::string_view kInitialPidNamespace = "pid:[4026531836]";

// Strips the trailing newline, so "1024\n" comes back as "1024". A file that can't be read gives
// nothing, while one holding only a newline gives an empty string.
std::optional<std::string> sysctl_text(const char* name) {
  auto text = read_file_text(std::string("/proc/sys/net/ipv4/") + name);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return std::move(*text);
}

class LinuxPortProbe final : public PortProbe {
 public:
  // Dumps each family in turn and filters by port here, because the dump request selects by state
  // only. One working family is enough for an answer: if IPv4 lists and IPv6 fails, the IPv4
  // sockets are returned and the error is dropped.
  Expected<std::vector<ClosingSocket>, SystemError> closing_sockets(std::uint16_t port) override {
    using Result = Expected<std::vector<ClosingSocket>, SystemError>;
    std::vector<ClosingSocket> closing;
    std::optional<SystemError> failure;
    bool listed = false;
    for (const int family : {AF_INET, AF_INET6}) {
      auto dumped = dump_closing_tcp_sockets(family);
      // A kernel without IPv6 still lists its IPv4 sockets.
      if (!dumped) {
        failure = dumped.error();
        continue;
      }
      listed = true;
      for (const ClosingDiagSocket& socket : *dumped) {
        // An orphan still closing that a process holds is that process's.
        if (socket.identity.local_port != port || socket.inode != 0) continue;
        closing.push_back(ClosingSocket{
            .state = tcp_state_name(socket.state),
            .local_address = lsof_endpoint(socket.identity.family == AF_INET6,
                                           socket.identity.local_address, port),
            .expires_ms = socket.expires_ms,
        });
      }
    }
    // When both dumps fail, the IPv6 error is the one reported, having overwritten the IPv4 one.
    // An empty list from a dump that worked is a success.
    if (!listed && failure) return Result::failure(*failure);
    return closing;
  }

  // Binds a throwaway socket to the wildcard address and returns nothing on success, else the
  // error of the step that failed. The socket is closed before returning, so the port is not held
  // for the caller and the answer describes only that moment.
  std::optional<SystemError> try_bind(bool udp, bool ipv6, bool reuse_address,
                                      std::uint16_t port) override {
    const int fd =
        ::socket(ipv6 ? AF_INET6 : AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return SystemError{errno};
    std::optional<SystemError> failure;
    const int on = 1;
    if (reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      failure = SystemError{errno};
    }
    if (!failure) {
      int result = 0;
      if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_any;
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      }
      // errno is saved here because the close below may overwrite it.
      if (result != 0) failure = SystemError{errno};
    }
    // Not retried on EINTR: the descriptor is gone either way (close(2)).
    ::close(fd);
    return failure;
  }

  std::optional<std::uint32_t> unprivileged_port_start() override {
    const auto text = sysctl_text("ip_unprivileged_port_start");
    if (!text) return std::nullopt;
    return parse_unsigned<std::uint32_t>(*text);
  }

  // Tests the effective capability set, falling back to an effective UID of 0 if capget fails.
  // CAP_NET_BIND_SERVICE is 10, so the test reads word 0 with mask 1 << 10.
  bool may_bind_privileged() override {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    // Version 3 of the call fills two 32-bit words per set, so the kernel writes two of these
    // structs.
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (::syscall(SYS_capget, &header, data.data()) != 0) return ::geteuid() == 0;
    return (data[CAP_NET_BIND_SERVICE / 32].effective & (1U << (CAP_NET_BIND_SERVICE % 32))) != 0;
  }

  // An empty string means no port is reserved; nothing means the setting could not be read.
  std::optional<std::string> reserved_ports() override {
    return sysctl_text("ip_local_reserved_ports");
  }

  // Needs both root or the same user and the initial PID namespace, since a nested one hides
  // processes outside it. UID 1000 asking about UID 0 gets false before the link is read.
  bool sees_processes_of(std::uint32_t uid) override {
    const uid_t viewer = ::geteuid();
    if (viewer != 0 && viewer != uid) return false;
    std::array<char, 64> link{};
    // readlink adds no terminator, so the comparison relies on the returned length; a failure
    // returns -1 and yields false.
    const ssize_t length = ::readlink("/proc/self/ns/pid", link.data(), link.size() - 1);
    return length > 0 &&
           std::string_view(link.data(), static_cast<std::size_t>(length)) == kInitialPidNamespace;
  }
};

}  // namespace

PortProbe& system_port_probe() {
  static LinuxPortProbe probe;
  return probe;
}

}  // namespace tidewatch
