// Network namespaces other than this program's own, real ones: a child
// process that unshares one and holds a listener, a connection and UDP
// sockets in it; a namespace with a name and no process in it; and the view
// of an ordinary user, who cannot enter them. unshare and setns need root:
// the tests skip where they are refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/network_namespaces.hpp"

namespace tidewatch {
namespace {

constexpr uid_t kNobody = 65534;

// The network namespace of the calling thread, as its link names it.
std::string thread_namespace() {
  char link[64] = {};
  const ssize_t length = ::readlink("/proc/thread-self/ns/net", link, sizeof link - 1);
  return length < 0 ? std::string("unreadable: ") + std::strerror(errno)
                    : std::string(link, static_cast<std::size_t>(length));
}

std::uint64_t inode_of(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

std::uint64_t inode_at(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A fresh namespace's loopback device is down, and 127.0.0.1 unreachable.
bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A listener on 127.0.0.1, a client connected to it and the end it
// accepted, which has read the client's five bytes: made in the calling
// thread's namespace. `failed` names the step that failed, with errno set.
struct Connection {
  int listener = -1;
  int client = -1;
  int accepted = -1;
  std::uint16_t port = 0;
};

std::optional<Connection> connect_on_loopback(const char*& failed) {
  Connection made;
  const auto fail = [&](const char* step) {
    const int error = errno;
    for (const int fd : {made.listener, made.client, made.accepted}) {
      if (fd >= 0) ::close(fd);
    }
    failed = step;
    errno = error;
    return std::nullopt;
  };
  if (!bring_loopback_up()) return fail("bring lo up");
  made.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (::bind(made.listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(made.listener, 4) != 0 ||
      ::getsockname(made.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return fail("listen on 127.0.0.1");
  }
  made.port = ntohs(address.sin_port);
  made.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(made.client, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    return fail("connect");
  }
  made.accepted = ::accept4(made.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (made.accepted < 0) return fail("accept");
  char hello[5] = {'h', 'e', 'l', 'l', 'o'};
  if (::write(made.client, hello, sizeof hello) != sizeof hello ||
      ::recv(made.accepted, hello, sizeof hello, MSG_WAITALL) != sizeof hello) {
    return fail("send five bytes");
  }
  return made;
}

// How a connection's end saw it end: the errno of a read, 0 for an orderly
// end, -1 when it has not ended within `limit_ms`.
int end_of(int fd, int limit_ms = 5000) {
  pollfd ended{fd, POLLIN, 0};
  if (::poll(&ended, 1, limit_ms) != 1) return -1;
  char byte = 0;
  const ssize_t read = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  if (read == 0) return 0;
  return read < 0 ? errno : -1;
}

template <class T>
bool write_whole(int fd, const T& value) {
  return ::write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

template <class T>
std::optional<T> read_whole(int fd, int limit_ms = 10000) {
  T value{};
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, limit_ms) != 1) return std::nullopt;
  if (::read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return std::nullopt;
  return value;
}

// What the child reports once its namespace and sockets are made.
struct ChildSockets {
  int error = 0;  // the errno of the step that failed; 0 when all went well
  char failed[32] = {};
  std::uint64_t netns = 0;
  // The sockets' inodes; udp6 is 0 where the kernel has no IPv6.
  std::uint64_t listener = 0;
  std::uint64_t client = 0;
  std::uint64_t accepted = 0;
  std::uint64_t udp4 = 0;
  std::uint64_t udp6 = 0;
  std::uint16_t port = 0;
};

struct ConnectionEnds {
  int accepted = -1;  // as end_of tells them
  int client = -1;
};

enum class Member { root, nobody };

// A child process in a network namespace of its own, which root made, with
// the sockets ChildSockets names. As `nobody` it gives up root once they
// are made, and stays readable to nobody (dumpable) as a process of nobody's
// own would be. On the order 'w' it reports how both ends of its connection
// ended, waiting for them a while; on 'q', at once. Killed when it goes.
class NamespaceChild {
 public:
  explicit NamespaceChild(Member member) {
    int reports[2];
    int orders[2];
    if (::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(orders, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      for (const int fd : {reports[0], reports[1], orders[0], orders[1]}) ::close(fd);
      throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
      ::close(reports[0]);
      ::close(orders[1]);
      run(member, reports[1], orders[0]);
    }
    ::close(reports[1]);
    ::close(orders[0]);
    reports_ = reports[0];
    orders_ = orders[1];
    sockets_ = read_whole<ChildSockets>(reports_).value_or(ChildSockets{.error = ETIMEDOUT});
  }
  ~NamespaceChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(reports_);
    ::close(orders_);
  }
  NamespaceChild(const NamespaceChild&) = delete;
  NamespaceChild& operator=(const NamespaceChild&) = delete;

  pid_t pid() const { return pid_; }
  const ChildSockets& sockets() const { return sockets_; }

  ConnectionEnds ends(bool wait = true) const {
    const char order = wait ? 'w' : 'q';
    if (::write(orders_, &order, 1) != 1) return {};
    return read_whole<ConnectionEnds>(reports_).value_or(ConnectionEnds{});
  }

 private:
  [[noreturn]] static void run(Member member, int report, int orders) {
    ChildSockets made;
    const auto fail = [&](const char* step) {
      made.error = errno;
      std::strncpy(made.failed, step, sizeof made.failed - 1);
      write_whole(report, made);
      ::_exit(1);
    };
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare");
    made.netns = inode_at("/proc/self/ns/net");
    const char* failed = "";
    const auto connection = connect_on_loopback(failed);
    if (!connection) fail(failed);
    made.listener = inode_of(connection->listener);
    made.client = inode_of(connection->client);
    made.accepted = inode_of(connection->accepted);
    made.port = connection->port;
    const int udp4 = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in udp4_address = loopback(0);
    if (::bind(udp4, reinterpret_cast<sockaddr*>(&udp4_address), sizeof udp4_address) != 0)
      fail("bind udp");
    made.udp4 = inode_of(udp4);
    const int udp6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    if (udp6 >= 0 && ::bind(udp6, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0) {
      made.udp6 = inode_of(udp6);
    }
    if (member == Member::nobody) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
          ::prctl(PR_SET_DUMPABLE, 1) != 0) {
        fail("become nobody");
      }
    }
    write_whole(report, made);
    char order = 0;
    while (::read(orders, &order, 1) == 1) {
      const int limit_ms = order == 'w' ? 5000 : 0;
      write_whole(report, ConnectionEnds{end_of(connection->accepted, limit_ms),
                                         end_of(connection->client, limit_ms)});
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int reports_ = -1;
  int orders_ = -1;
  ChildSockets sockets_;
};

const KernelSocket* find_socket(const std::vector<KernelSocket>& sockets, std::uint64_t inode) {
  const auto found = std::find_if(sockets.begin(), sockets.end(), [inode](const KernelSocket& s) {
    return s.socket_id == std::to_string(inode);
  });
  return found == sockets.end() ? nullptr : &*found;
}

// A pid that no process has: a child's, once it has been reaped.
pid_t reaped_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

NetworkNamespaces& namespaces() { return system_network_namespaces(); }

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "unshare and setns need root";
    child_.emplace(Member::root);
    const ChildSockets& made = child_->sockets();
    if (made.error == EPERM && std::string(made.failed) == "unshare") {
      GTEST_SKIP() << "unshare(CLONE_NEWNET) is refused here";
    }
    ASSERT_EQ(made.error, 0) << made.failed << ": " << std::strerror(made.error);
  }

  // Whatever the test called, on whichever thread, none of this program's
  // threads that went on is left in another namespace.
  void TearDown() override { EXPECT_EQ(thread_namespace(), home_); }

  const ChildSockets& made() const { return child_->sockets(); }
  Pid member() const { return static_cast<Pid>(child_->pid()); }

  // The child's accepted end as its namespace lists it.
  KernelSocket accepted_end() {
    auto listed = namespaces().list_sockets(made().netns, member());
    if (!listed) {
      ADD_FAILURE() << listed.error().describe();
      return {};
    }
    const KernelSocket* accepted = find_socket(listed->sockets, made().accepted);
    if (accepted == nullptr || !accepted->identity) {
      ADD_FAILURE() << "the accepted end is not listed with its identity";
      return {};
    }
    return *accepted;
  }

  const std::string home_ = thread_namespace();
  std::optional<NamespaceChild> child_;
};

TEST_F(NamespaceTest, ListsTheMembersSocketsThroughANetlinkSocketMadeInside) {
  ASSERT_NE(namespaces().own(), std::nullopt);
  ASSERT_NE(*namespaces().own(), made().netns);
  const auto listed = namespaces().list_sockets(made().netns, member());
  ASSERT_TRUE(listed) << listed.error().describe();
  EXPECT_TRUE(listed->entered);
  const std::string port = std::to_string(made().port);

  const KernelSocket* listener = find_socket(listed->sockets, made().listener);
  ASSERT_NE(listener, nullptr);
  EXPECT_EQ(listener->protocol, "TCP");
  EXPECT_EQ(listener->state, "LISTEN");
  EXPECT_EQ(listener->local_address, "127.0.0.1:" + port);
  EXPECT_EQ(listener->owner, "root");
  ASSERT_TRUE(listener->identity);
  EXPECT_NE(listener->identity->cookie, 0U);

  const KernelSocket* accepted = find_socket(listed->sockets, made().accepted);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->state, "ESTABLISHED");
  EXPECT_EQ(accepted->local_address, "127.0.0.1:" + port);
  ASSERT_TRUE(accepted->identity);
  EXPECT_NE(accepted->identity->cookie, listener->identity->cookie);
  EXPECT_EQ(accepted->bytes_received, 5U) << "tcp_info of the namespace's own socket";
  EXPECT_TRUE(accepted->bytes_sent.has_value());

  const KernelSocket* client = find_socket(listed->sockets, made().client);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->remote_address, "127.0.0.1:" + port);
  EXPECT_TRUE(client->bytes_sent.has_value());

  const KernelSocket* udp4 = find_socket(listed->sockets, made().udp4);
  ASSERT_NE(udp4, nullptr);
  EXPECT_EQ(udp4->protocol, "UDP");
  EXPECT_EQ(udp4->family, "IPv4");
  EXPECT_TRUE(udp4->identity);
  if (made().udp6 != 0) {
    const KernelSocket* udp6 = find_socket(listed->sockets, made().udp6);
    ASSERT_NE(udp6, nullptr);
    EXPECT_EQ(udp6->family, "IPv6");
  }

  // This program's own namespace has none of them.
  const auto own = system_socket_table().list_sockets();
  ASSERT_TRUE(own) << own.error().describe();
  for (const std::uint64_t inode : {made().listener, made().accepted, made().client, made().udp4}) {
    EXPECT_EQ(find_socket(*own, inode), nullptr) << "socket " << inode;
  }
}

TEST_F(NamespaceTest, RefusesAMemberThatDoesNotLiveInTheNamespace) {
  struct Case {
    const char* name;
    std::uint64_t netns;
    Pid member;
  };
  const std::uint64_t own = namespaces().own().value_or(0);
  for (const Case& c :
       {Case{"the own namespace's inode", own, member()},
        Case{"an inode no namespace has", 1, member()},
        Case{"this process, which lives elsewhere", made().netns, static_cast<Pid>(::getpid())},
        Case{"a pid that has gone", made().netns, static_cast<Pid>(reaped_pid())},
        Case{"pid 0", made().netns, 0},
        Case{"the largest pid there is", made().netns, 4294967295U}}) {
    const auto listed = namespaces().list_sockets(c.netns, c.member);
    ASSERT_FALSE(listed) << c.name;
    EXPECT_EQ(listed.error().code, ESRCH) << c.name << ": " << listed.error().describe();
  }
}

TEST_F(NamespaceTest, DestroysAConnectionOnlyThroughItsOwnNamespace) {
  const KernelSocket listed = accepted_end();
  ASSERT_TRUE(listed.identity);
  const auto found = namespaces().find_tcp_socket(made().netns, listed.identity->cookie);
  ASSERT_TRUE(found) << found.error().describe();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, listed);

  // Our own namespace's kernel has no socket by that name.
  const auto from_here = system_socket_table().destroy_socket(*listed.identity);
  ASSERT_TRUE(from_here);
  EXPECT_EQ(from_here->code, ENOENT);

  EXPECT_EQ(namespaces().destroy_socket(made().netns, *listed.identity), std::nullopt);
  const ConnectionEnds ends = child_->ends();
  EXPECT_EQ(ends.accepted, ECONNABORTED) << "the destroyed end";
  EXPECT_EQ(ends.client, ECONNRESET) << "its peer";

  // Gone from the kernel's list, though the child still holds it.
  const auto again = namespaces().find_tcp_socket(made().netns, listed.identity->cookie);
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(*again, std::nullopt);
  const auto twice = namespaces().destroy_socket(made().netns, *listed.identity);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->code, ENOENT);
}

TEST_F(NamespaceTest, FindsNothingWhereNothingReachesTheNamespace) {
  const KernelSocket listed = accepted_end();
  ASSERT_TRUE(listed.identity);
  // Cookies count up from 1 as sockets are made: the largest is nobody's.
  constexpr std::uint64_t kNoCookie = 18446744073709551615ULL;
  const auto no_cookie = namespaces().find_tcp_socket(made().netns, kNoCookie);
  ASSERT_TRUE(no_cookie) << no_cookie.error().describe();
  EXPECT_EQ(*no_cookie, std::nullopt);

  constexpr std::uint64_t kNoNamespace = 1;
  const auto found = namespaces().find_tcp_socket(kNoNamespace, listed.identity->cookie);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code, ENOENT);
  const auto destroyed = namespaces().destroy_socket(kNoNamespace, *listed.identity);
  ASSERT_TRUE(destroyed);
  EXPECT_EQ(destroyed->code, ENOENT);
  const ConnectionEnds ends = child_->ends(false);
  EXPECT_EQ(ends.accepted, -1) << "a connection ended in a namespace nothing reached";
  EXPECT_EQ(ends.client, -1);
}

// Calls from several threads at once, as the command pool makes them: each
// thread is still in this program's namespace after each call.
TEST_F(NamespaceTest, EveryCallingThreadStaysInItsNamespace) {
  const KernelSocket listed = accepted_end();
  ASSERT_TRUE(listed.identity);
  std::atomic<int> moved{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int call = 0; call < 10; ++call) {
        const auto sockets = namespaces().list_sockets(made().netns, member());
        if (!sockets || !find_socket(sockets->sockets, made().accepted)) ++failed;
        if (thread_namespace() != home_) ++moved;
        const auto found = namespaces().find_tcp_socket(made().netns, listed.identity->cookie);
        if (!found || !found->has_value()) ++failed;
        if (thread_namespace() != home_) ++moved;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(failed, 0);
}

// What an ordinary user made of the member's namespace, in a child that
// became `nobody`, optionally allowed no new thread.
struct Viewed {
  int list_error = -1;  // list_sockets: 0 when it listed
  bool entered = true;
  bool listener_listed = false;
  bool accepted_listed = false;
  bool any_cookie = false;
  bool any_count = false;
  int find_error = -1;  // find_tcp_socket: 0 when it looked

  bool operator==(const Viewed&) const = default;
};

void PrintTo(const Viewed& v, std::ostream* out) {
  *out << "{list: " << std::strerror(v.list_error) << ", entered " << v.entered << ", listener "
       << v.listener_listed << ", accepted " << v.accepted_listed << ", cookie " << v.any_cookie
       << ", count " << v.any_count << "; find: " << std::strerror(v.find_error) << "}";
}

Viewed view_as_nobody(const ChildSockets& made, Pid member, bool allow_threads) {
  int results[2];
  if (::pipe2(results, O_CLOEXEC) != 0) return {};
  const pid_t viewer = ::fork();
  if (viewer < 0) return {};
  if (viewer == 0) {
    Viewed viewed;
    const rlimit no_threads{0, 0};
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
        (!allow_threads && ::setrlimit(RLIMIT_NPROC, &no_threads) != 0)) {
      ::_exit(1);
    }
    const auto listed = system_network_namespaces().list_sockets(made.netns, member);
    viewed.list_error = listed ? 0 : listed.error().code;
    if (listed) {
      viewed.entered = listed->entered;
      viewed.listener_listed = find_socket(listed->sockets, made.listener) != nullptr;
      viewed.accepted_listed = find_socket(listed->sockets, made.accepted) != nullptr;
      for (const KernelSocket& socket : listed->sockets) {
        viewed.any_cookie = viewed.any_cookie || socket.identity.has_value();
        viewed.any_count = viewed.any_count || socket.bytes_sent.has_value();
      }
    }
    const auto found = system_network_namespaces().find_tcp_socket(made.netns, 1);
    viewed.find_error = found ? 0 : found.error().code;
    write_whole(results[1], viewed);
    ::_exit(0);
  }
  ::close(results[1]);
  const Viewed viewed = read_whole<Viewed>(results[0]).value_or(Viewed{});
  ::close(results[0]);
  ::waitpid(viewer, nullptr, 0);
  return viewed;
}

TEST(OrdinaryUserNamespaceTest, ReadsTheMembersProcNetOnlyWhereTheMemberIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a namespace and becoming nobody need root";
  struct Case {
    const char* name;
    Member member;
    bool allow_threads;
    Viewed expected;
  };
  const Case cases[] = {
      // Not allowed to enter (setns: EPERM): the member's /proc/PID/net,
      // without cookies or counts, and no socket to find by its cookie.
      {"nobody's own member", Member::nobody, true, {0, false, true, true, false, false, EPERM}},
      // Another user's process does not show which namespace it is in, so
      // nothing the user can see reaches the namespace.
      {"root's member", Member::root, true, {EACCES, true, false, false, false, false, ENOENT}},
      // The thread that would enter cannot be made, and the calling thread
      // does not enter in its place: no listing, rather than another's.
      {"no thread allowed",
       Member::nobody,
       false,
       {EAGAIN, true, false, false, false, false, EAGAIN}},
  };
  for (const Case& c : cases) {
    NamespaceChild child(c.member);
    const ChildSockets& made = child.sockets();
    if (made.error == EPERM && std::string(made.failed) == "unshare") {
      GTEST_SKIP() << "unshare(CLONE_NEWNET) is refused here";
    }
    ASSERT_EQ(made.error, 0) << made.failed << ": " << std::strerror(made.error);
    EXPECT_EQ(view_as_nobody(made, static_cast<Pid>(child.pid()), c.allow_threads), c.expected)
        << c.name;
  }
}

int run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// A namespace named by `ip netns add`, its name deleted when it goes.
class AddedName {
 public:
  explicit AddedName(std::string name) : name_(std::move(name)) {
    added_ = run_quietly("ip netns add " + name_) == 0;
  }
  ~AddedName() { remove(); }
  AddedName(const AddedName&) = delete;
  AddedName& operator=(const AddedName&) = delete;

  bool added() const { return added_; }
  const std::string& name() const { return name_; }
  std::string path() const { return "/run/netns/" + name_; }

  void remove() {
    if (added_) run_quietly("ip netns delete " + name_);
    added_ = false;
  }

 private:
  std::string name_;
  bool added_ = false;
};

// The connection's sockets, closed when it goes.
struct HeldConnection {
  Connection fds;
  ~HeldConnection() {
    for (const int fd : {fds.listener, fds.client, fds.accepted}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

std::uint64_t cookie_of(int fd) {
  std::uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  return ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size) == 0 ? cookie : 0;
}

// Sockets of a namespace that no process lives in: only its name reaches
// it, and once the name is gone nothing does, though its sockets live on.
TEST(NamedNamespaceTest, IsReachedThroughItsNameAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "ip netns add needs root";
  const std::string home = thread_namespace();
  AddedName named("tw-test-" + std::to_string(::getpid()));
  if (!named.added()) GTEST_SKIP() << "ip netns add is refused here";
  const std::uint64_t netns = inode_at(named.path());
  ASSERT_NE(netns, 0U);
  // A name whose mount went leaves a plain file, which is no namespace.
  const std::string left_behind = "tw-test-left-" + std::to_string(::getpid());
  const std::string left_behind_path = "/run/netns/" + left_behind;
  const int plain = ::open(left_behind_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(plain, 0) << std::strerror(errno);
  ::close(plain);
  const auto listed = namespaces().named();
  ::unlink(left_behind_path.c_str());
  EXPECT_NE(std::find(listed.begin(), listed.end(), NamedNamespace{netns, named.name()}),
            listed.end());
  for (const auto& one : listed) EXPECT_NE(one.name, left_behind);

  // Made by a thread of the test that enters and ends, as the program's own
  // would: the sockets stay in the namespace, held by no process inside.
  HeldConnection held;
  const char* failed = "";
  int entered = 0;
  std::thread maker([&] {
    const int fd = ::open(named.path().c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 ? ::setns(fd, CLONE_NEWNET) : -1;
    if (fd >= 0) ::close(fd);
    if (entered == 0) {
      if (auto made = connect_on_loopback(failed)) held.fds = *made;
    }
  });
  maker.join();
  ASSERT_EQ(entered, 0) << "setns";
  ASSERT_GE(held.fds.accepted, 0) << failed << ": " << std::strerror(errno);

  const std::uint64_t cookie = cookie_of(held.fds.accepted);
  const auto found = namespaces().find_tcp_socket(netns, cookie);
  ASSERT_TRUE(found) << found.error().describe();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->socket_id, std::to_string(inode_of(held.fds.accepted)));
  ASSERT_TRUE((*found)->identity);
  EXPECT_EQ(namespaces().destroy_socket(netns, *(*found)->identity), std::nullopt);
  EXPECT_EQ(end_of(held.fds.client), ECONNRESET);

  named.remove();
  const auto unnamed = namespaces().find_tcp_socket(netns, cookie_of(held.fds.listener));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().code, ENOENT);
  const auto names = namespaces().named();
  EXPECT_EQ(std::find_if(names.begin(), names.end(),
                         [netns](const auto& one) { return one.netns == netns; }),
            names.end());
  EXPECT_EQ(thread_namespace(), home);
}

}  // namespace
}  // namespace tidewatch
