// One look at a network namespace's sockets for Linux: sock_diag dumps
// (sock_diag(7)) through a DiagChannel, and /proc/net/{tcp,tcp6,udp,udp6}
// (proc(5)) for a kind whose dump the kernel refuses. Both are open to every
// user, whoever holds the sockets.
#include "platform/linux/socket_look.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <utility>

#include "platform/linux/proc_net.hpp"
#include "platform/user_name.hpp"

namespace tidewatch {

namespace {

struct Kind {
  int family;
  int protocol;
  std::string_view proc_file;  // the same sockets under /proc/net
  std::string_view protocol_name;
};
constexpr std::array<Kind, 4> kKinds{{{AF_INET, IPPROTO_TCP, "tcp", "TCP"},
                                      {AF_INET6, IPPROTO_TCP, "tcp6", "TCP"},
                                      {AF_INET, IPPROTO_UDP, "udp", "UDP"},
                                      {AF_INET6, IPPROTO_UDP, "udp6", "UDP"}}};

// The dumps as the kernel gave them, written in lsof's form only when asked:
// writing 10,000 sockets' addresses costs about half as much as the dumps.
class DiagSocketLook final : public SocketLook {
 public:
  DiagSocketLook(DiagChannel& channel, std::string_view proc_net) {
    // TCP in one walk of the kernel's table where it can; the families
    // then go apart again, IPv4 first, in the order a dump each gives.
    bool tcp_dumped = false;
    if (auto tcp = dump_tcp_sockets(channel)) {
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
      auto dumped = dump_diag_sockets(channel, kKinds[i].family, kKinds[i].protocol);
      if (dumped) {
        dumps_[i] = std::move(*dumped);
        continue;
      }
      // Where sock_diag is refused (a kernel without it, a sandbox that
      // forbids netlink): no cookies, no counters.
      const std::string path = std::string(proc_net) + "/" + std::string(kKinds[i].proc_file);
      if (auto error = read_proc_net(path.c_str(), kKinds[i].protocol_name, from_proc_[i])) {
        failure_ = error;
        return;
      }
    }
  }

  Expected<SocketListing, SystemError> listing() override {
    if (failure_) return Expected<SocketListing, SystemError>::failure(*failure_);
    SocketListing listing;
    std::size_t listed = 0;
    std::size_t written = 0;
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      listed += dumps_[i].size();
      written += from_proc_[i].size();
    }
    listing.listed.reserve(listed);
    listing.written.reserve(written);
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
      listing.listed.insert(listing.listed.end(), dumps_[i].begin(), dumps_[i].end());
      dumps_[i] = {};
      std::move(from_proc_[i].begin(), from_proc_[i].end(), std::back_inserter(listing.written));
    }
    name_owners(listing.written);
    return listing;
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
    name_owners(sockets);
    return sockets;
  }

 private:
  std::array<std::vector<DiagSocket>, kKinds.size()> dumps_;
  std::array<std::vector<KernelSocket>, kKinds.size()> from_proc_;
  std::optional<SystemError> failure_;
};

}  // namespace

std::unique_ptr<SocketLook> look_at_sockets(DiagChannel& channel, std::string_view proc_net) {
  return std::make_unique<DiagSocketLook>(channel, proc_net);
}

}  // namespace tidewatch
