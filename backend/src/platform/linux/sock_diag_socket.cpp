// The kernel's sockets through a NETLINK_SOCK_DIAG socket (netlink(7),
// sock_diag(7)): needs only a kernel with CONFIG_INET_DIAG, and
// CONFIG_INET_DIAG_DESTROY to destroy one; /proc/net/{tcp,tcp6,udp,udp6}
// (proc(5)) stand in for a dump the kernel refuses. Both are open to every
// user, whoever holds the sockets.
#include "platform/linux/sock_diag_socket.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "platform/linux/proc_net.hpp"
#include "platform/posix/interrupted.hpp"
#include "platform/user_name.hpp"

namespace tidewatch {

DiagChannel::DiagChannel()
    : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)),
      failure_{fd_ < 0 ? errno : 0} {}

DiagChannel::DiagChannel(int fd) : fd_(fd) { assert(fd >= 0); }

DiagChannel::DiagChannel(SystemError failure) : failure_(failure) {}

DiagChannel::~DiagChannel() {
  if (fd_ >= 0) ::close(fd_);
}

DiagChannel::DiagChannel(DiagChannel&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      failure_(other.failure_),
      buffer_(std::move(other.buffer_)) {}

std::optional<SystemError> DiagChannel::failure() const {
  if (fd_ >= 0) return std::nullopt;
  return failure_;
}

std::optional<SystemError> DiagChannel::ask(const std::vector<std::byte>& request, int protocol,
                                            std::vector<DiagSocket>& sockets) {
  if (auto error = failure()) return error;
  if (auto error = send(request)) return error;
  return receive(protocol, sockets);
}

std::optional<SystemError> DiagChannel::send(const std::vector<std::byte>& request) const {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;  // nl_pid 0: the kernel
  const auto sent = retry_interrupted([&] {
    return ::sendto(fd_, request.data(), request.size(), 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  });
  if (sent < 0) return SystemError{errno};
  return std::nullopt;
}

std::optional<SystemError> DiagChannel::receive(int protocol, std::vector<DiagSocket>& sockets) {
  // The kernel fills a dump's datagrams up to the size of the reader's
  // buffer, at most 32 KiB; twice that is never cut.
  buffer_.resize(std::size_t{64} * 1024);
  for (;;) {
    iovec piece{buffer_.data(), buffer_.size()};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    const auto received = retry_interrupted([&] { return ::recvmsg(fd_, &message, 0); });
    if (received < 0) {
      const SystemError error{errno};
      break_off(error);
      return error;
    }
    // A cut datagram would lose sockets silently.
    if ((message.msg_flags & MSG_TRUNC) != 0) {
      break_off({EBADMSG});
      return SystemError{EBADMSG};
    }
    auto datagram = parse_diag_datagram(
        std::span(buffer_.data(), static_cast<std::size_t>(received)), protocol);
    if (!datagram) {
      break_off({EBADMSG});
      return SystemError{EBADMSG};
    }
    sockets.insert(sockets.end(), datagram->sockets.begin(), datagram->sockets.end());
    // A refusal ends the answer as cleanly as its end does.
    if (datagram->end == DiagEnd::refused) return SystemError{datagram->error};
    if (datagram->end == DiagEnd::done) return std::nullopt;
  }
}

void DiagChannel::break_off(SystemError failure) {
  ::close(fd_);
  fd_ = -1;
  failure_ = failure;
}

namespace {

Expected<std::vector<DiagSocket>, SystemError> dump(DiagChannel& channel,
                                                    const std::vector<std::byte>& request,
                                                    int protocol) {
  using Result = Expected<std::vector<DiagSocket>, SystemError>;
  std::vector<DiagSocket> sockets;
  if (auto error = channel.ask(request, protocol, sockets)) return Result::failure(*error);
  return sockets;
}

}  // namespace

Expected<std::vector<DiagSocket>, SystemError> dump_diag_sockets(DiagChannel& channel, int family,
                                                                 int protocol) {
  return dump(channel, dump_request(family, protocol, 1), protocol);
}

Expected<std::vector<DiagSocket>, SystemError> dump_diag_sockets(int family, int protocol) {
  DiagChannel channel;
  return dump_diag_sockets(channel, family, protocol);
}

Expected<std::vector<DiagSocket>, SystemError> dump_tcp_sockets(DiagChannel& channel) {
  return dump(channel, tcp_dump_request(1), IPPROTO_TCP);
}

Expected<std::vector<DiagSocket>, SystemError> dump_tcp_sockets() {
  DiagChannel channel;
  return dump_tcp_sockets(channel);
}

std::optional<SystemError> destroy_diag_socket(DiagChannel& channel,
                                               const SocketIdentity& identity) {
  std::vector<DiagSocket> none;  // an acknowledgement carries no socket
  return channel.ask(destroy_request(identity, 1), identity.protocol, none);
}

std::optional<SystemError> destroy_diag_socket(const SocketIdentity& identity) {
  DiagChannel channel;
  return destroy_diag_socket(channel, identity);
}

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

Expected<std::optional<KernelSocket>, SystemError> find_diag_tcp_socket(DiagChannel& channel,
                                                                        std::uint64_t cookie) {
  using Result = Expected<std::optional<KernelSocket>, SystemError>;
  std::optional<SystemError> failure;
  bool listed = false;
  for (const int family : {AF_INET, AF_INET6}) {
    auto dumped = dump_diag_sockets(channel, family, IPPROTO_TCP);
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

Expected<std::vector<ClosingDiagSocket>, SystemError> dump_closing_tcp_sockets(int family) {
  using Result = Expected<std::vector<ClosingDiagSocket>, SystemError>;
  // A socket of its own rather than a DiagChannel: its answers are read
  // with the timer that DiagChannel's datagrams do not keep.
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Result::failure(SystemError{errno});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::vector<std::byte> request = closing_dump_request(family, 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (retry_interrupted([&] {
        return ::sendto(fd, request.data(), request.size(), 0,
                        reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
      }) < 0) {
    return Result::failure(SystemError{errno});
  }
  std::vector<std::byte> buffer(std::size_t{64} * 1024);
  std::vector<ClosingDiagSocket> sockets;
  for (;;) {
    iovec piece{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    const auto received = retry_interrupted([&] { return ::recvmsg(fd, &message, 0); });
    if (received < 0) return Result::failure(SystemError{errno});
    if ((message.msg_flags & MSG_TRUNC) != 0) return Result::failure(SystemError{EBADMSG});
    auto datagram =
        parse_closing_datagram(std::span(buffer.data(), static_cast<std::size_t>(received)));
    if (!datagram) return Result::failure(SystemError{EBADMSG});
    sockets.insert(sockets.end(), datagram->sockets.begin(), datagram->sockets.end());
    if (datagram->end == DiagEnd::refused) return Result::failure(SystemError{datagram->error});
    if (datagram->end == DiagEnd::done) return sockets;
  }
}

}  // namespace tidewatch
