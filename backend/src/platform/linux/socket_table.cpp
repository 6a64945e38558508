// Socket table for Linux: sock_diag netlink dumps (sock_diag(7)), with
// /proc/net/{tcp,tcp6,udp,udp6} (proc(5)) where netlink is refused. Both are
// open to every user, whoever holds the sockets.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "platform/linux/proc_net.hpp"
#include "platform/linux/sock_diag_socket.hpp"
#include "platform/user_name.hpp"

namespace tidewatch {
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

// The dumps as the kernel gave them, written in lsof's form only when asked:
// writing 10,000 sockets' addresses costs about half as much as the dumps.
class LinuxSocketLook final : public SocketLook {
 public:
  LinuxSocketLook() {
    // TCP in one walk of the kernel's table where it can; the families
    // then go apart again, IPv4 first, in the order a dump each gives.
    bool tcp_dumped = false;
    if (auto tcp = dump_tcp_sockets()) {
      tcp_dumped = true;
      const auto ipv6 = std::stable_partition(tcp->begin(), tcp->end(), [](const DiagSocket& s) {
        return s.identity.family == AF_INET;
      });
      dumps_[1].assign(ipv6, tcp->end());
      tcp->erase(ipv6, tcp->end());
      dumps_[0] = std::move(*tcp);
    }
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      if (kKinds[i].protocol == IPPROTO_TCP && tcp_dumped) continue;
      auto dumped = dump_diag_sockets(kKinds[i].family, kKinds[i].protocol);
      if (dumped) {
        dumps_[i] = std::move(*dumped);
      } else if (auto error =
                     read_proc_net(kKinds[i].proc_file, kKinds[i].protocol_name, from_proc_[i])) {
        // Where sock_diag is refused (a kernel without it, a sandbox that
        // forbids netlink): no cookies, no counters.
        failure_ = error;
        return;
      }
    }
  }

  SocketList sockets() override {
    if (failure_) return SocketList::failure(*failure_);
    // Room for all the sockets at once: a list of 10,000 sockets that grows
    // as it goes moves megabytes each time.
    std::size_t count = 0;
    for (std::size_t i = 0; i < kKinds.size(); ++i)
      count += dumps_[i].size() + from_proc_[i].size();
    std::vector<KernelSocket> sockets;
    sockets.reserve(count);
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      for (const DiagSocket& diag : dumps_[i]) {
        if (auto socket = kernel_socket(diag)) sockets.push_back(std::move(*socket));
      }
      std::move(from_proc_[i].begin(), from_proc_[i].end(), std::back_inserter(sockets));
    }
    std::map<std::uint32_t, std::string> owners;
    for (KernelSocket& socket : sockets) {
      auto [owner, inserted] = owners.try_emplace(socket.uid);
      if (inserted) owner->second = user_name(socket.uid);
      socket.owner = owner->second;
    }
    return sockets;
  }

 private:
  std::array<std::vector<DiagSocket>, kKinds.size()> dumps_;
  std::array<std::vector<KernelSocket>, kKinds.size()> from_proc_;
  std::optional<SystemError> failure_;
};

class LinuxSocketTable final : public SocketTable {
 public:
  Expected<std::vector<KernelSocket>, SystemError> list_sockets() override {
    return LinuxSocketLook().sockets();
  }

  std::unique_ptr<SocketLook> look() override { return std::make_unique<LinuxSocketLook>(); }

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
