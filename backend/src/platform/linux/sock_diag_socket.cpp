// The kernel's sockets through a NETLINK_SOCK_DIAG socket (netlink(7),
// sock_diag(7)): needs only a kernel with CONFIG_INET_DIAG, and
// CONFIG_INET_DIAG_DESTROY to destroy one. Its dumps are open to every user,
// whoever holds the sockets.
#include "platform/linux/sock_diag_socket.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <utility>

#include "platform/posix/interrupted.hpp"
#include "platform/user_name.hpp"

namespace tidewatch {

// Holds request-and-answer exchanges with the kernel and gathers answers that span several
// datagrams into one vector. A request goes through ask, which sends it and then reads datagrams
// until one ends the answer. The descriptor and read buffer are kept between requests, so each
// answer has to be read to its end before the next request is sent; when that fails, the
// descriptor is closed and the error kept for later callers. The free functions build a request
// and run it over a given channel or a temporary one, while the dump of closing sockets runs its
// own loop on a private descriptor.
DiagChannel::DiagChannel()
    : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)),
      failure_{fd_ < 0 ? errno : 0} {}

DiagChannel::DiagChannel(int fd) : fd_(fd) { assert(fd >= 0); }

// fd_ keeps its default of -1, which is what makes failure() report the given error.
DiagChannel::DiagChannel(SystemError failure) : failure_(failure) {}

DiagChannel::~DiagChannel() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind in `other`, so that its destructor does not close the descriptor this channel
// now owns.
DiagChannel::DiagChannel(DiagChannel&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      failure_(other.failure_),
      buffer_(std::move(other.buffer_)) {}

// The descriptor alone decides: failure_ means something only while fd_ is -1.
std::optional<SystemError> DiagChannel::failure() const {
  if (fd_ >= 0) return std::nullopt;
  return failure_;
}

// A failed send leaves the channel open, since no answer is queued then. On an error midway
// through the answer, `sockets` keeps what earlier datagrams added, so callers should not take it
// for a full list.
std::optional<SystemError> DiagChannel::ask(const std::vector<std::byte>& request, int protocol,
                                            std::vector<DiagSocket>& sockets) {
  if (auto error = failure()) return error;
  if (auto error = send(request)) return error;
  return receive(protocol, sockets);
}

std::optional<SystemError> DiagChannel::send(const std::vector<std::byte>& request) const {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;  // nl_pid 0: the kernel
  // A datagram goes out whole or not at all, so a negative result is the only failure to check
  // for.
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
    // Made anew for each datagram, because recvmsg writes its results, msg_flags among them, back
    // into it.
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    const auto received = retry_interrupted([&] { return ::recvmsg(fd_, &message, 0); });
    if (received < 0) {
      // Copied before break_off, whose close may overwrite errno.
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
    // Added before the end is looked at, since the datagram that ends the answer may list sockets
    // ahead of its last message.
    sockets.insert(sockets.end(), datagram->sockets.begin(), datagram->sockets.end());
    // A refusal ends the answer as cleanly as its end does.
    if (datagram->end == DiagEnd::refused) return SystemError{datagram->error};
    if (datagram->end == DiagEnd::done) return std::nullopt;
  }
}

// Closing the descriptor discards the unread rest of the answer with it. The -1 keeps the
// destructor from closing the same number again, by when it may belong to another file.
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
  // On failure the sockets read so far are dropped: a caller gets the whole dump or an error, not
  // a partial list.
  if (auto error = channel.ask(request, protocol, sockets)) return Result::failure(*error);
  return sockets;
}

}  // namespace

Expected<std::vector<DiagSocket>, SystemError> dump_diag_sockets(DiagChannel& channel, int family,
                                                                 int protocol) {
  // Every request can carry sequence number 1, because answers are told apart by order alone: ask
  // reads one to its end before another is sent.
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

// The kernel is not asked for the cookie directly: each family is dumped whole and searched, IPv4
// first, and IPv6 is dumped only when IPv4 had no match.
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
      // The match ends the search even when kernel_socket gave nothing for it; that empty value is
      // returned as a success.
      return Result(std::move(socket));
    }
  }
  // One family listed is enough for an answer: if IPv4 is dumped without a match and IPv6 is
  // refused, the result is nothing, not an error. If both fail, the IPv6 error is the one
  // reported.
  if (!listed && failure) return Result::failure(*failure);
  return Result(std::nullopt);
}

Expected<std::vector<ClosingDiagSocket>, SystemError> dump_closing_tcp_sockets(int family) {
  using Result = Expected<std::vector<ClosingDiagSocket>, SystemError>;
  // A socket of its own rather than a DiagChannel: its answers are read
  // with the timer that DiagChannel's datagrams do not keep.
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Result::failure(SystemError{errno});
  // Closes the descriptor on every way out below, exceptions from the vectors included. Each
  // returned error is built before this destructor runs, so close cannot change the errno it
  // reports.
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
  // Same reading loop as DiagChannel::receive, but an error can simply return: the descriptor goes
  // with the function, so no later request can meet the unread rest.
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
