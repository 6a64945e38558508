// Network namespaces for Linux (namespaces(7)): found through /proc/PID/ns/net
// and the bind mounts `ip netns add` leaves under /run/netns (ip-netns(8)),
// and entered with setns(2) by a thread made for that alone, which makes a
// NETLINK_SOCK_DIAG socket there (netlink(7), sock_diag(7)) and ends: the
// socket answers for that namespace from any thread. /proc/PID/net (proc(5))
// stands in where setns is refused, as it is to an ordinary user.
#include "platform/network_namespaces.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/sock_diag_socket.hpp"
#include "platform/linux/socket_look.hpp"
#include "platform/posix/interrupted.hpp"
#include "text/numbers.hpp"

namespace tidewatch {
namespace {

constexpr const char* kNamedDirectory = "/run/netns";
constexpr const char* kOwnNamespace = "/proc/self/ns/net";

// A file descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

using Opened = Expected<Descriptor, SystemError>;
using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;

Directory open_directory(const char* path) { return Directory(::opendir(path), ::closedir); }

Opened open_file(const std::string& path, int flags) {
  const int fd = retry_interrupted([&] { return ::open(path.c_str(), flags | O_CLOEXEC); });
  if (fd < 0) return Opened::failure({errno});
  return Opened(Descriptor(fd));
}

// The device of every namespace's file (nsfs), by whichever name it is
// reached: it tells a namespace under /run/netns from a file left there
// after its mount went.
std::optional<dev_t> namespace_device() {
  struct stat status {};
  if (::stat(kOwnNamespace, &status) != 0) return std::nullopt;
  return status.st_dev;
}

bool is_namespace(const struct stat& status, dev_t device, std::uint64_t netns) {
  return status.st_dev == device && status.st_ino == netns;
}

// Opens `path` where it is namespace `netns`, checked again on what was
// opened: the name may have been given to another namespace since it was
// looked at.
std::optional<Descriptor> open_if_namespace(const std::string& path, dev_t device,
                                            std::uint64_t netns) {
  auto opened = open_file(path, O_RDONLY);
  if (!opened) return std::nullopt;
  struct stat status {};
  if (::fstat(opened->get(), &status) != 0 || !is_namespace(status, device, netns)) {
    return std::nullopt;
  }
  return std::move(*opened);
}

std::optional<Descriptor> open_named(std::uint64_t netns, dev_t device) {
  const Directory directory = open_directory(kNamedDirectory);
  if (!directory) return std::nullopt;
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string path = std::string(kNamedDirectory) + "/" + entry->d_name;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !is_namespace(status, device, netns)) continue;
    if (auto opened = open_if_namespace(path, device, netns)) return opened;
  }
  return std::nullopt;
}

// Through the first process found living in it. readlink costs no open
// descriptor per process; the links of other users' processes are hidden
// from an ordinary user, who cannot enter a namespace anyway.
std::optional<Descriptor> open_lived_in(std::uint64_t netns, dev_t device) {
  const Directory directory = open_directory("/proc");
  if (!directory) return std::nullopt;
  const std::string wanted = "net:[" + std::to_string(netns) + "]";
  std::string link(wanted.size() + 1, '\0');
  while (const dirent* entry = ::readdir(directory.get())) {
    if (!is_decimal(entry->d_name)) continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/ns/net";
    // One byte more than the name sought, so a longer one is not cut to it.
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length < 0 || std::string_view(link.data(), static_cast<std::size_t>(length)) != wanted) {
      continue;
    }
    if (auto opened = open_if_namespace(path, device, netns)) return opened;
  }
  return std::nullopt;
}

// Namespace `netns`, opened through its name under /run/netns, else through
// a process that lives in it; ENOENT when neither reaches it.
Opened open_namespace(std::uint64_t netns) {
  const auto device = namespace_device();
  if (!device) return Opened::failure({errno});
  if (auto named = open_named(netns, *device)) return Opened(std::move(*named));
  if (auto lived_in = open_lived_in(netns, *device)) return Opened(std::move(*lived_in));
  return Opened::failure({ENOENT});
}

// A process found gone by its /proc directory: a zombie, too, has left its
// namespaces (ENOENT).
SystemError gone_or(int error) { return {error == ENOENT ? ESRCH : error}; }

// The namespace of the process whose /proc directory is `process`, where it
// is `netns`; ESRCH where it is another, as it is when the process has left
// it or its pid has been given to a newer one.
Opened open_member_namespace(int process, std::uint64_t netns) {
  const int fd =
      retry_interrupted([process] { return ::openat(process, "ns/net", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Opened::failure(gone_or(errno));
  Descriptor opened(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Opened::failure({errno});
  if (status.st_ino != netns) return Opened::failure({ESRCH});
  return Opened(std::move(opened));
}

// A NETLINK_SOCK_DIAG socket made inside the namespace `namespace_fd` is,
// by a thread that does that alone and ends: a pool thread left inside would
// run whatever came to it next in there. Where setns or the socket is
// refused, a channel that fails with the reason; a failure only where the
// thread cannot be made, for the calling thread never enters in its place.
Expected<DiagChannel, SystemError> channel_inside(int namespace_fd) {
  using Result = Expected<DiagChannel, SystemError>;
  int made = -1;
  int error = 0;
  try {
    std::thread maker([namespace_fd, &made, &error] {
      if (::setns(namespace_fd, CLONE_NEWNET) == 0) {
        made = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      }
      if (made < 0) error = errno;
    });
    maker.join();
  } catch (const std::system_error& failure) {
    return Result::failure({failure.code().value()});
  }
  if (made < 0) return Result(DiagChannel(SystemError{error}));
  return Result(DiagChannel(made));
}

class LinuxNetworkNamespaces final : public NetworkNamespaces {
 public:
  std::optional<std::uint64_t> own() override {
    struct stat status {};
    if (::stat(kOwnNamespace, &status) != 0) return std::nullopt;
    return status.st_ino;
  }

  Expected<NamespaceSockets, SystemError> list_sockets(std::uint64_t netns, Pid member) override {
    using Result = Expected<NamespaceSockets, SystemError>;
    // The member's /proc directory stays its own, whatever newer process
    // its pid is given to, so every check through it is of the member.
    const std::string process = "/proc/" + std::to_string(member);
    auto directory = open_file(process, O_RDONLY | O_DIRECTORY);
    if (!directory) return Result::failure(gone_or(directory.error().code));
    auto inside = open_member_namespace(directory->get(), netns);
    if (!inside) return Result::failure(inside.error());
    auto channel = channel_inside(inside->get());
    if (!channel) return Result::failure(channel.error());
    const bool entered = !channel->failure();
    auto sockets = look_at_sockets(*channel, process + "/net")->sockets();
    if (!sockets) return Result::failure(sockets.error());
    // /proc/PID/net is read by pid, and shows the namespace of whichever
    // process has that pid then: the member's only while the member is
    // still there, and still in it. A member gone reads as no file (ENOENT),
    // which would otherwise pass for a kind without sockets.
    if (auto still = open_member_namespace(directory->get(), netns); !still) {
      return Result::failure(still.error());
    }
    return NamespaceSockets{std::move(*sockets), entered};
  }

  Expected<std::optional<KernelSocket>, SystemError> find_tcp_socket(
      std::uint64_t netns, std::uint64_t cookie) override {
    using Result = Expected<std::optional<KernelSocket>, SystemError>;
    auto inside = open_namespace(netns);
    if (!inside) return Result::failure(inside.error());
    auto channel = channel_inside(inside->get());
    if (!channel) return Result::failure(channel.error());
    return find_diag_tcp_socket(*channel, cookie);
  }

  std::optional<SystemError> destroy_socket(std::uint64_t netns,
                                            const SocketIdentity& identity) override {
    auto inside = open_namespace(netns);
    if (!inside) return inside.error();
    auto channel = channel_inside(inside->get());
    if (!channel) return channel.error();
    return destroy_diag_socket(*channel, identity);
  }

  std::vector<NamedNamespace> named() override {
    std::vector<NamedNamespace> named;
    const auto device = namespace_device();
    const Directory directory = open_directory(kNamedDirectory);
    if (!device || !directory) return named;
    while (const dirent* entry = ::readdir(directory.get())) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      // A name whose mount went is a plain file left behind, on another
      // device: its inode names no namespace.
      const std::string path = std::string(kNamedDirectory) + "/" + entry->d_name;
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0 || status.st_dev != *device) continue;
      named.push_back({status.st_ino, std::string(name)});
    }
    std::sort(named.begin(), named.end(),
              [](const NamedNamespace& a, const NamedNamespace& b) { return a.name < b.name; });
    return named;
  }
};

}  // namespace

NetworkNamespaces& system_network_namespaces() {
  static LinuxNetworkNamespaces namespaces;
  return namespaces;
}

}  // namespace tidewatch
