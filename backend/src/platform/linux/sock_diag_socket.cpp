// The kernel's sockets through a NETLINK_SOCK_DIAG socket (sock_diag(7)):
// needs only a kernel with CONFIG_INET_DIAG, and CONFIG_INET_DIAG_DESTROY
// to destroy one.
#include "platform/linux/sock_diag_socket.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/interrupted.hpp"

namespace tidewatch {
namespace {

// One netlink conversation with the kernel, closed when it goes.
class DiagChannel {
 public:
  DiagChannel() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~DiagChannel() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagChannel(const DiagChannel&) = delete;
  DiagChannel& operator=(const DiagChannel&) = delete;

  std::optional<SystemError> open_error() const {
    if (fd_ >= 0) return std::nullopt;
    return SystemError{errno_at_open_};
  }

  std::optional<SystemError> send(const std::vector<std::byte>& request) const {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;  // nl_pid 0: the kernel
    const auto sent = retry_interrupted([&] {
      return ::sendto(fd_, request.data(), request.size(), 0,
                      reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    });
    if (sent < 0) return SystemError{errno};
    return std::nullopt;
  }

  // Reads datagrams until one ends the answer, adding their sockets to `sockets`.
  std::optional<SystemError> receive(int protocol, std::vector<DiagSocket>& sockets) {
    for (;;) {
      iovec piece{buffer_.data(), buffer_.size()};
      msghdr message{};
      message.msg_iov = &piece;
      message.msg_iovlen = 1;
      const auto received = retry_interrupted([&] { return ::recvmsg(fd_, &message, 0); });
      if (received < 0) return SystemError{errno};
      // A cut datagram would lose sockets silently.
      if ((message.msg_flags & MSG_TRUNC) != 0) return SystemError{EBADMSG};
      auto datagram = parse_diag_datagram(
          std::span(buffer_.data(), static_cast<std::size_t>(received)), protocol);
      if (!datagram) return SystemError{EBADMSG};
      sockets.insert(sockets.end(), datagram->sockets.begin(), datagram->sockets.end());
      if (datagram->end == DiagEnd::refused) return SystemError{datagram->error};
      if (datagram->end == DiagEnd::done) return std::nullopt;
    }
  }

 private:
  int fd_;
  int errno_at_open_ = errno;
  // The kernel fills a dump's datagrams up to the size of the reader's
  // buffer, at most 32 KiB; twice that is never cut.
  std::vector<std::byte> buffer_ = std::vector<std::byte>(std::size_t{64} * 1024);
};

}  // namespace

namespace {

Expected<std::vector<DiagSocket>, SystemError> dump(const std::vector<std::byte>& request,
                                                    int protocol) {
  using Result = Expected<std::vector<DiagSocket>, SystemError>;
  DiagChannel channel;
  if (auto error = channel.open_error()) return Result::failure(*error);
  if (auto error = channel.send(request)) return Result::failure(*error);
  std::vector<DiagSocket> sockets;
  if (auto error = channel.receive(protocol, sockets)) {
    return Result::failure(*error);
  }
  return sockets;
}

}  // namespace

Expected<std::vector<DiagSocket>, SystemError> dump_diag_sockets(int family, int protocol) {
  return dump(dump_request(family, protocol, 1), protocol);
}

Expected<std::vector<DiagSocket>, SystemError> dump_tcp_sockets() {
  return dump(tcp_dump_request(1), IPPROTO_TCP);
}

std::optional<SystemError> destroy_diag_socket(const SocketIdentity& identity) {
  DiagChannel channel;
  if (auto error = channel.open_error()) return error;
  if (auto error = channel.send(destroy_request(identity, 1))) return error;
  std::vector<DiagSocket> none;  // an acknowledgement carries no socket
  return channel.receive(identity.protocol, none);
}

}  // namespace tidewatch
