// scan_floor [--threads N]: the least a kernel scan of this network namespace
// has to do, as the measure the scan is held against. The kernel's sockets
// from sock_diag dumps (TCP of both families, with tcp_info, as the scan
// asks for it; UDP of IPv4 and of IPv6), on a thread of their own beside a
// walk of every /proc/PID/fd with getdents64 and readlinkat on N threads
// (default 1), as the scan takes its list beside its walk; then a count of
// the descriptors that hold a dumped socket. Prints "S sockets dumped, D
// descriptors matched" and nothing else: no process's name, command line or
// namespace, no record, no text of an address. Needs only Linux headers;
// links nothing of Tidewatch.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// As the scan asks: every state but TIME_WAIT (6) and NEW_SYN_RECV (12),
// which no process holds.
constexpr std::uint32_t kHeldStates = ~((1U << 6) | (1U << 12));

// As the scan's: the kernel fills a dump's datagrams up to 32 KiB, and a
// getdents64 call of this size reads some two thousand entries.
constexpr std::size_t kBufferSize = std::size_t{64} * 1024;

// Sends one dump request and appends the inode of every socket of the answer
// to `inodes`; false, with errno set, when the kernel refuses.
template <class Body>
bool dump(std::uint16_t type, const Body& body, std::vector<std::uint32_t>& inodes) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    Body body;
  } request{{sizeof request, type, NLM_F_REQUEST | NLM_F_DUMP, 0, 0}, body};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const auto* address = reinterpret_cast<const sockaddr*>(&kernel);
  if (sendto(fd, &request, sizeof request, 0, address, sizeof kernel) < 0) {
    close(fd);
    return false;
  }
  std::vector<std::byte> buffer(kBufferSize);
  for (;;) {
    const ssize_t received = recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0) {
      close(fd);
      return false;
    }
    auto length = static_cast<std::size_t>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
        const int error = header->nlmsg_type == NLMSG_ERROR
                              ? static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error
                              : 0;
        close(fd);
        errno = -error;
        return error == 0;
      }
      if (header->nlmsg_type == type) {
        inodes.push_back(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_inode);
      }
    }
  }
}

// Every socket a process may hold. TCP with the older TCPDIAG_GETSOCK, which
// leaves the family open, as the scan does: the kernel walks its table of
// connections once for both families, where a request each walks it twice.
bool dump_all(std::vector<std::uint32_t>& inodes) {
  inet_diag_req tcp{};
  tcp.idiag_ext = 1U << (INET_DIAG_INFO - 1);
  tcp.idiag_states = kHeldStates;
  if (!dump(TCPDIAG_GETSOCK, tcp, inodes)) return false;
  for (const int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 udp{};
    udp.sdiag_family = static_cast<std::uint8_t>(family);
    udp.sdiag_protocol = IPPROTO_UDP;
    udp.idiag_states = kHeldStates;
    if (!dump(SOCK_DIAG_BY_FAMILY, udp, inodes)) return false;
  }
  return true;
}

// Hands `visit` the name of each entry of `directory`; only "." and ".."
// begin with a dot in /proc and in /proc/PID/fd.
template <class Visit>
void each_entry(int directory, std::vector<char>& buffer, Visit visit) {
  for (;;) {
    const long read = syscall(SYS_getdents64, directory, buffer.data(), buffer.size());
    if (read <= 0) return;
    for (long offset = 0; offset < read;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] != '.') visit(entry->d_name);
    }
  }
}

// Appends the inode of every socket one process holds to `inodes`. A
// process that has ended, or whose descriptors are not ours to read, has none.
void socket_descriptors(int proc, const std::string& pid, std::vector<char>& buffer,
                        std::vector<std::uint32_t>& inodes) {
  const int fds = openat(proc, (pid + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return;
  each_entry(fds, buffer, [&](const char* fd) {
    constexpr std::string_view kPrefix = "socket:[";
    char link[64];
    const ssize_t size = readlinkat(fds, fd, link, sizeof link);
    if (size <= 0) return;
    const std::string_view text(link, static_cast<std::size_t>(size));
    if (!text.starts_with(kPrefix)) return;
    std::uint32_t inode = 0;
    std::from_chars(text.data() + kPrefix.size(), text.data() + text.size(), inode);
    inodes.push_back(inode);
  });
  close(fds);
}

int usage() {
  std::fprintf(stderr, "usage: scan_floor [--threads N]   (N from 1 to 1024)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 1;
  if (argc == 3 && std::string_view(argv[1]) == "--threads") {
    const std::string_view text(argv[2]);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
    if (error != std::errc() || end != text.data() + text.size() || threads < 1 || threads > 1024) {
      return usage();
    }
  } else if (argc != 1) {
    return usage();
  }

  std::vector<std::uint32_t> dumped;
  int dump_error = 0;
  std::jthread dumper([&] { dump_error = dump_all(dumped) ? 0 : errno; });

  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) {
    std::fprintf(stderr, "scan_floor: cannot open /proc: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<std::string> pids;
  std::vector<char> listing(kBufferSize);
  each_entry(proc, listing, [&](const char* name) {
    if (std::string_view(name).find_first_not_of("0123456789") == std::string_view::npos) {
      pids.emplace_back(name);
    }
  });
  std::atomic<std::size_t> next{0};
  std::mutex held_mutex;
  std::vector<std::uint32_t> held;
  const auto walk = [&] {
    std::vector<char> buffer(kBufferSize);
    std::vector<std::uint32_t> found;
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pids.size();) {
      socket_descriptors(proc, pids[i], buffer, found);
    }
    const std::lock_guard lock(held_mutex);
    held.insert(held.end(), found.begin(), found.end());
  };
  std::vector<std::jthread> walkers;
  for (unsigned i = 1; i < threads; ++i) walkers.emplace_back(walk);
  walk();
  walkers.clear();  // joins them
  dumper.join();
  if (dump_error != 0) {
    std::fprintf(stderr, "scan_floor: cannot dump the kernel's sockets: %s\n",
                 std::strerror(dump_error));
    return 1;
  }

  std::sort(dumped.begin(), dumped.end());
  const auto matched = std::count_if(held.begin(), held.end(), [&](std::uint32_t inode) {
    return std::binary_search(dumped.begin(), dumped.end(), inode);
  });
  std::printf("%zu sockets dumped, %td descriptors matched\n", dumped.size(), matched);
  return 0;
}
