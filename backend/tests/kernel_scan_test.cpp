// The kernel scan against real sockets: in a network namespace of their own,
// beside lsof's scan of the same sockets, and the scanner's choice.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "commands/close_connection.hpp"
#include "commands/commands.hpp"
#include "commands/shared_scan.hpp"
#include "port_scanner/kernel_scanner.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

constexpr const char* kInNamespaceVariable = "TIDEWATCH_TEST_IN_PRIVATE_NAMESPACES";

Platform platform_scanning(ScannerChoice::Kind kind) {
  Platform platform = system_platform();
  platform.scanner = ScannerChoice{kind, {}};
  return platform;
}

// A socket of `family` and `type` bound to loopback (or to the any address)
// on a port the system picks; a stream socket also listens.
int bound_socket(int family, int type, bool any = false) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket");
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    length = sizeof address;
  } else {
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_addr = any ? in6addr_any : in6addr_loopback;
    length = sizeof address;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    throw std::runtime_error(std::string("cannot bind: ") + std::strerror(errno));
  }
  if (type == SOCK_STREAM && ::listen(fd, 8) != 0) throw std::runtime_error("cannot listen");
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(storage).sin6_port);
}

// Connects a new socket to the loopback listener `listener` of `family`.
int connect_to(int family, int listener) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&storage), &length);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    throw std::runtime_error("cannot connect");
  }
  return fd;
}

// A forked child that holds what it inherited until the object goes.
class HoldingChild {
 public:
  // `as_nobody`: the child becomes user nobody first and opens a listener
  // of its own, whose port it writes back.
  explicit HoldingChild(bool as_nobody = false) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its own copies of the ends the parent keeps, or it would wait for itself.
      ::close(ready[0]);
      ::close(hold[1]);
      std::uint16_t port = 0;
      if (as_nobody) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = bound_socket(AF_INET, SOCK_STREAM);
        port = port_of(fd);
      }
      (void)!::write(ready[1], &port, sizeof port);
      char byte;
      (void)!::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (::read(ready[0], &port_, sizeof port_) != sizeof port_) throw std::runtime_error("child");
    ::close(ready[0]);
  }
  ~HoldingChild() {
    ::close(hold_);
    ::waitpid(pid_, nullptr, 0);
  }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::uint16_t port_ = 0;
};

// What a record says, as text, for a field-by-field comparison; the byte
// counts move with the kernel and are left out.
std::string describe(const PortInfo& record) {
  std::ostringstream out;
  out << record.pid << ' ' << record.protocol << ' ' << record.family << ' ' << record.local_address
      << " -> " << record.remote_address.value_or("-") << ' ' << record.state << " port "
      << record.port << " name " << record.process_name << " command [" << record.command
      << "] start " << record.start_time.value_or("null") << " cookie "
      << (record.cookie ? std::to_string(*record.cookie) : "null") << " netns "
      << record.netns.value_or("null") << " supervisor "
      << (record.supervisor ? std::string(kind_name(record.supervisor->kind)) + ":" +
                                  record.supervisor->unit + record.supervisor->id
                            : "null")
      << " namespace " << (record.network_namespace ? record.network_namespace->name : "null");
  return out.str();
}

std::vector<std::string> described(const std::vector<PortInfo>& records) {
  std::vector<std::string> lines;
  for (const PortInfo& record : records) lines.push_back(describe(record));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Inside a network and PID namespace of their own, started by the test
// below: the only sockets and processes are the test's.
class ScannerDifferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInNamespaceVariable) == nullptr) {
      GTEST_SKIP() << "runs inside namespaces of its own, started by "
                      "PrivateNamespacesTest.BothScannersSeeTheSameRecords";
    }
  }
};

TEST_F(ScannerDifferenceTest, BothScannersGiveTheSameRecords) {
  const auto [output, status] = run_program("/usr/sbin/ip", {"link", "set", "lo", "up"});
  ASSERT_EQ(status.exit_status, 0) << output;
  // Another user's process with a listener of its own, before there are
  // sockets for it to inherit.
  const HoldingChild nobody(/*as_nobody=*/true);

  const int tcp4 = bound_socket(AF_INET, SOCK_STREAM);
  const int tcp6 = bound_socket(AF_INET6, SOCK_STREAM);
  const int any6 = bound_socket(AF_INET6, SOCK_STREAM, true);  // dual-stack [::]
  const int udp4 = bound_socket(AF_INET, SOCK_DGRAM, true);
  const int udp6 = bound_socket(AF_INET6, SOCK_DGRAM);
  const int client = connect_to(AF_INET, tcp4);
  const int accepted = ::accept4(tcp4, nullptr, nullptr, SOCK_CLOEXEC);
  const int client6 = connect_to(AF_INET6, tcp6);
  const int duplicate = ::dup(tcp4);
  ASSERT_GE(accepted, 0);
  ASSERT_GE(duplicate, 0);
  // Connected UDP: lsof names its far end too.
  const int connected_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(udp4, reinterpret_cast<sockaddr*>(&storage), &length);
    reinterpret_cast<sockaddr_in&>(storage).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(connected_udp, reinterpret_cast<sockaddr*>(&storage), length), 0);
  }
  // A child that shares every socket above through the fork (close-on-exec
  // closes nothing without an exec).
  const HoldingChild sharer;

  Platform lsof_platform = platform_scanning(ScannerChoice::Kind::lsof);
  Platform kernel_platform = platform_scanning(ScannerChoice::Kind::kernel);
  SharedScan lsof_scan(lsof_platform);
  SharedScan kernel_scan(kernel_platform);
  const auto by_lsof = lsof_scan.scan(KernelLists::one);
  const auto by_kernel = kernel_scan.scan(KernelLists::one);
  ASSERT_TRUE(*by_lsof) << by_lsof->error();
  ASSERT_TRUE(*by_kernel) << by_kernel->error();

  EXPECT_EQ(described(**by_kernel), described(**by_lsof));
  // And the mix is all there, not two equally empty lists.
  const auto held_by = [&](pid_t pid) {
    return std::count_if((*by_kernel)->begin(), (*by_kernel)->end(),
                         [pid](const PortInfo& record) { return record.pid == Pid(pid); });
  };
  EXPECT_EQ(held_by(::getpid()), 10);
  EXPECT_EQ(held_by(sharer.pid()), 10);
  EXPECT_EQ(held_by(nobody.pid()), 1);
  for (const int fd :
       {tcp4, tcp6, any6, udp4, udp6, client, accepted, client6, duplicate, connected_udp}) {
    ::close(fd);
  }
}

TEST(PrivateNamespacesTest, BothScannersSeeTheSameRecords) {
  if (std::getenv(kInNamespaceVariable) != nullptr) GTEST_SKIP() << "already inside";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network and PID namespaces";
  const NamespacedRun run = run_self_in_namespaces({"--net", "--pid", "--fork", "--mount-proc"},
                                                   "ScannerDifferenceTest.*", kInNamespaceVariable);
  if (run.refused) GTEST_SKIP() << *run.refused;
  expect_all_passed(run);
}

// A child in a network namespace of its own with a listener on 127.0.0.1
// and one connection to it, both ends in the child.
class NamespacedServer {
 public:
  NamespacedServer() {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      // Its own copies of the ends the parent keeps, or it would wait for itself.
      ::close(ready[0]);
      ::close(hold[1]);
      struct Report {
        int error = 0;
        std::uint16_t port = 0;
      } report;
      if (::unshare(CLONE_NEWNET) != 0) {
        report.error = errno;
        (void)!::write(ready[1], &report, sizeof report);
        ::_exit(0);
      }
      // execs nothing in this process: `ip` runs as a child of the child.
      if (std::system("/usr/sbin/ip link set lo up") != 0) report.error = EIO;
      int listener = -1;
      int client = -1;
      if (report.error == 0) {
        listener = bound_socket(AF_INET, SOCK_STREAM);
        report.port = port_of(listener);
        client = connect_to(AF_INET, listener);
      }
      (void)!::write(ready[1], &report, sizeof report);
      // Waits for the end, or for the connection to be destroyed: a read
      // that fails then says so through the exit status.
      const int accepted = ::accept4(listener, nullptr, nullptr, 0);
      (void)accepted;
      char byte;
      pollfd waits[2] = {{hold[0], POLLIN, 0}, {client, POLLIN, 0}};
      ::poll(waits, 2, -1);
      if ((waits[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        const ssize_t read = ::recv(client, &byte, 1, 0);
        ::_exit(read < 0 && errno == ECONNABORTED ? 10 : read < 0 ? 11 : 12);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    struct {
      int error = 0;
      std::uint16_t port = 0;
    } report;
    if (::read(ready[0], &report, sizeof report) != sizeof report)
      throw std::runtime_error("child");
    ::close(ready[0]);
    error_ = report.error;
    port_ = report.port;
  }
  ~NamespacedServer() {
    ::close(hold_);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }
  NamespacedServer(const NamespacedServer&) = delete;
  NamespacedServer& operator=(const NamespacedServer&) = delete;

  int error() const { return error_; }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  // The child's exit status once it ends by itself, waiting up to 10 s.
  std::optional<int> exit_status() {
    for (int waited = 0; waited < 1000; ++waited) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
      }
      ::usleep(10'000);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int error_ = 0;
  std::uint16_t port_ = 0;
  bool reaped_ = false;
};

std::string netns_of(pid_t pid) {
  char link[64] = {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  if (::readlink(path.c_str(), link, sizeof link - 1) <= 0) return {};
  const std::string text(link);  // "net:[4026532123]"
  return text.substr(5, text.size() - 6);
}

TEST(NetworkNamespaceScanTest, ASocketInAnotherNamespaceIsFoundClosedAndKeptApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "entering another network namespace needs root";
  NamespacedServer server;
  if (server.error() != 0) {
    GTEST_SKIP() << "no network namespace of our own here: " << std::strerror(server.error());
  }
  Platform platform = platform_scanning(ScannerChoice::Kind::kernel);
  SharedScan shared_scan(platform);
  const auto scanned = shared_scan.scan(KernelLists::one);
  ASSERT_TRUE(*scanned) << scanned->error();

  const std::string netns = netns_of(server.pid());
  ASSERT_FALSE(netns.empty());
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  std::vector<const PortInfo*> mine;
  for (const PortInfo& record : **scanned) {
    if (record.pid == Pid(server.pid())) mine.push_back(&record);
  }
  ASSERT_EQ(mine.size(), 3U) << "the listener, and both ends of the connection";
  const auto listener = std::find_if(
      mine.begin(), mine.end(), [](const PortInfo* record) { return record->state == "LISTEN"; });
  ASSERT_NE(listener, mine.end());
  EXPECT_EQ((*listener)->local_address, address) << "the address as the process inside sees it";
  for (const PortInfo* record : mine) {
    EXPECT_EQ(record->netns, netns);
    ASSERT_TRUE(record->network_namespace);
    EXPECT_EQ(record->network_namespace->kind, NetworkNamespace::Kind::other);
    EXPECT_EQ(record->network_namespace->id, netns);
  }

  // Its port is not held here: a look at our own namespace does not see it.
  const auto here = get_port_holders(shared_scan, server.port());
  ASSERT_TRUE(here) << here.error();
  EXPECT_TRUE(std::none_of(here->begin(), here->end(), [&](const PortInfo& record) {
    return record.pid == Pid(server.pid());
  }));
  for (const NamespaceChoice& where : {NamespaceChoice{netns, false}, NamespaceChoice{{}, true}}) {
    const auto there = get_port_holders(shared_scan, server.port(), where);
    ASSERT_TRUE(there) << there.error();
    EXPECT_TRUE(std::any_of(there->begin(), there->end(), [&](const PortInfo& record) {
      return record.pid == Pid(server.pid()) && record.state == "LISTEN";
    }));
  }

  // The accepted end of the connection, destroyed through its namespace:
  // the client end in the child sees it aborted.
  const auto accepted = std::find_if(mine.begin(), mine.end(), [&](const PortInfo* record) {
    return record->state == "ESTABLISHED" && record->local_address == address;
  });
  ASSERT_NE(accepted, mine.end());
  ASSERT_TRUE((*accepted)->cookie);
  const auto without_netns =
      close_connection(platform, {"TCP", (*accepted)->local_address, (*accepted)->remote_address,
                                  *(*accepted)->cookie, std::nullopt});
  EXPECT_EQ(without_netns, std::string(kConnectionGone)) << "our own namespace has no such socket";
  const auto closed =
      close_connection(platform, {"TCP", (*accepted)->local_address, (*accepted)->remote_address,
                                  *(*accepted)->cookie, std::stoull(netns)});
  EXPECT_EQ(closed, std::nullopt) << closed.value_or("");
  // The destroyed end resets its peer, which reads ECONNRESET or, on some
  // kernels, the end of the stream.
  const auto status = server.exit_status();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0) << "the child's end of the connection did not end";
}

TEST(ScannerChoiceTest, AnUnknownScannerFailsEveryScanWithItsName) {
  Platform platform = system_platform();
  platform.scanner = ScannerChoice{ScannerChoice::Kind::unknown, "netstat\x1b[31m"};
  SharedScan shared_scan(platform);
  const std::string expected =
      "Failed to scan ports: unknown TIDEWATCH_SCANNER value 'netstat\x1b[31m' (expected lsof or "
      "kernel)";
  const auto scanned = shared_scan.scan(KernelLists::one);
  ASSERT_FALSE(*scanned);
  EXPECT_EQ(scanned->error(), expected);
  const auto holders = shared_scan.holders(22);
  ASSERT_FALSE(holders);
  EXPECT_EQ(holders.error(), expected);
}

TEST(ScannerChoiceTest, FromTheEnvironment) {
  using Kind = ScannerChoice::Kind;
  const std::vector<std::tuple<const char*, Kind>> cases{{"lsof", Kind::lsof},
                                                         {"kernel", Kind::kernel},
                                                         {"", Kind::kernel_or_lsof},
                                                         {"LSOF", Kind::unknown},
                                                         {"kernel ", Kind::unknown}};
  for (const auto& [value, kind] : cases) {
    SCOPED_TRACE(value);
    const ScopedEnvironment environment{{"TIDEWATCH_SCANNER", value}};
    EXPECT_EQ(ScannerChoice::from_environment().kind, kind);
  }
}

}  // namespace
}  // namespace tidewatch::testing
