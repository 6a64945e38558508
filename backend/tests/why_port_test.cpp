// why_port and `tidewatch --why N` against causes made for real: closing
// connections, a descriptor in flight, a DNAT rule and reserved ports in
// private network namespaces, a privileged port and another user's
// listener as nobody, a dual-stack listener and a free port.
#include "commands/why_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "commands/shared_scan.hpp"
#include "platform/platform.hpp"

namespace tidewatch {
namespace {

using nlohmann::json;

struct AppOutput {
  int status = -1;
  std::string out;
};

// Runs `prefix tidewatch ARGS` through the shell, standard error dropped.
AppOutput run_app(const std::string& arguments, const std::string& prefix = "") {
  const std::string line = "env -u DISPLAY -u WAYLAND_DISPLAY " + prefix + " " +
                           TIDEWATCH_APP_PATH + " " + arguments + " 2>/dev/null";
  AppOutput run;
  FILE* pipe = ::popen(line.c_str(), "r");
  std::array<char, 4096> buffer{};
  while (const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
    run.out.append(buffer.data(), count);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

int run_quietly(const std::string& line) {
  const int status = std::system((line + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::uint16_t port_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A TCP listener on 127.0.0.1 (any port with 0), SO_REUSEADDR as asked.
int listen_on_loopback(std::uint16_t port, bool reuse_address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port nothing holds now (what the kernel gave a socket just closed).
std::uint16_t free_port() {
  const Fd probe(listen_on_loopback(0, false));
  return port_of(probe.get());
}

json why(std::uint16_t port, const std::optional<std::string>& protocol = std::nullopt) {
  SharedScan shared_scan(system_platform());
  const auto found = why_port(system_platform(), shared_scan, port, protocol);
  EXPECT_TRUE(found) << (found ? "" : found.error());
  return found ? json::parse(to_json(*found)) : json();
}

json bind_result(const json& answer, const std::string& protocol, const std::string& address,
                 bool reuse) {
  for (const json& result : answer["bind"]) {
    if (result["protocol"] == protocol && result["address"] == address &&
        result["reuse_address"] == reuse)
      return result["result"];
  }
  return nullptr;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

constexpr const char* kInPrivateNetwork = "TIDEWATCH_WHY_PORT_TEST_PRIVATE_NETWORK";

// The causes made in this process run in a network namespace of their own
// (the machine's PID namespace kept, so that every process stays in sight):
// on a machine whose other programs hold sockets on every port, what holds
// a port the test chose is the test's alone.
class LocalCausesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv(kInPrivateNetwork) != nullptr) run_quietly("ip link set lo up");
  }
  void SetUp() override {
    if (std::getenv(kInPrivateNetwork) == nullptr) {
      GTEST_SKIP() << "runs inside the network namespace that PrivateNetworkTest makes";
    }
  }
};

TEST(PrivateNetworkTest, RunsTheLocalCausesInANetworkOfItsOwn) {
  if (std::getenv(kInPrivateNetwork) != nullptr) GTEST_SKIP() << "already inside";
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  if (run_quietly("unshare --net true") != 0) {
    GTEST_SKIP() << "this system makes no network namespace for us (unshare --net)";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const AppOutput inside = [&] {
    AppOutput run;
    const std::string line = std::string("env ") + kInPrivateNetwork + "=1 unshare --net " + self +
                             " --gtest_filter='LocalCausesTest.*:LocalCausesTest/*' 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    std::array<char, 4096> buffer{};
    while (const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
      run.out.append(buffer.data(), count);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }();
  EXPECT_EQ(inside.status, 0) << inside.out;
  EXPECT_NE(inside.out.find("[  PASSED  ]"), std::string::npos) << inside.out;
  EXPECT_EQ(inside.out.find("[  SKIPPED ]"), std::string::npos) << inside.out;
}

// A server's port whose only sockets are closing: the server end closed its
// connection first (so the TIME_WAIT is on its side), then the listener went.
// What a new bind meets depends on whether that server set SO_REUSEADDR.
class ClosingConnectionsTest : public LocalCausesTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(ClosingConnectionsTest, TellsTheClosingStatesAndTheBindsBothWays) {
  const bool server_reused = GetParam();
  Fd listener(listen_on_loopback(0, server_reused));
  ASSERT_GE(listener.get(), 0);
  const std::uint16_t port = port_of(listener.get());
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0);
  accepted.reset();  // the server closes first ...
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.reset();  // ... and the client's FIN takes it to TIME_WAIT
  listener.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const json answer = why(port);
  ASSERT_TRUE(answer["closing"].is_object()) << answer.dump();
  EXPECT_GE(answer["closing"]["count"], 1);
  EXPECT_GE(answer["closing"]["states"].value("TIME_WAIT", 0), 1) << answer.dump();
  EXPECT_GT(answer["closing"]["longest_ms"], 0);
  EXPECT_LE(answer["closing"]["longest_ms"], 60000);
  EXPECT_EQ(answer["holders"], json::array());
  EXPECT_EQ(answer["unowned"], json::array());
  EXPECT_EQ(bind_result(answer, "TCP", "0.0.0.0", false), "Address already in use");
  EXPECT_EQ(bind_result(answer, "TCP", "0.0.0.0", true),
            server_reused ? "ok" : "Address already in use");
  EXPECT_EQ(answer["verdict"], "busy");
  EXPECT_NE(answer["summary"].get<std::string>().find("closing (TIME_WAIT"), std::string::npos)
      << answer["summary"];

  const AppOutput text = run_app("--why " + std::to_string(port));
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find(server_reused ? "With SO_REUSEADDR it binds"
                                        : "With SO_REUSEADDR it cannot bind either"),
            std::string::npos)
      << text.out;
  // --port keeps its answer and says, on one more line, why the port is not free.
  const AppOutput held = run_app("--port " + std::to_string(port));
  EXPECT_EQ(held.status, 1);
  // (The seconds left may have gone down by one since; the machine's own
  // namespace, with what holds the port there, is listed in between.)
  EXPECT_TRUE(held.out.starts_with("nothing holds port " + std::to_string(port)));
  EXPECT_NE(held.out.find("\nA server cannot bind " + std::to_string(port) +
                          " now: 1 connection is closing (TIME_WAIT, up to "),
            std::string::npos)
      << held.out;
}

INSTANTIATE_TEST_SUITE_P(LocalCausesTest, ClosingConnectionsTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "ServerSetSoReuseaddr" : "ServerDidNot";
                         });

TEST_F(LocalCausesTest, AFreePortBindsEveryWayAndNoSocketIsLeftBehind) {
  const std::uint16_t port = free_port();
  const std::size_t descriptors = open_descriptors();
  const json answer = why(port);
  EXPECT_EQ(answer["verdict"], "free");
  EXPECT_EQ(answer["bind"].size(), 6U);
  for (const json& result : answer["bind"]) EXPECT_EQ(result["result"], "ok") << result.dump();
  EXPECT_EQ(answer["closing"], nullptr);
  EXPECT_EQ(answer["holders"], json::array());
  EXPECT_EQ(answer["summary"], "A server can bind " + std::to_string(port) + " now");
  EXPECT_EQ(open_descriptors(), descriptors);
  // Nothing of the check stays on the port: the kernel lists no socket
  // there, and a server may listen on it at once without SO_REUSEADDR.
  const auto sockets = system_socket_table().list_sockets();
  ASSERT_TRUE(sockets);
  for (const KernelSocket& socket : *sockets) {
    EXPECT_NE(socket.local_address.substr(socket.local_address.rfind(':') + 1),
              std::to_string(port))
        << socket.local_address;
  }
  const Fd server(listen_on_loopback(port, false));
  EXPECT_GE(server.get(), 0);
  const AppOutput udp = run_app("--why " + std::to_string(free_port()) + " --protocol udp --json");
  EXPECT_EQ(udp.status, 0);
  EXPECT_EQ(json::parse(udp.out)["bind"].size(), 2U);
}

TEST_F(LocalCausesTest, ADualStackListenerHoldsTheIpv4PortToo) {
  Fd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int off = 0;
  ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    GTEST_SKIP() << "no IPv6 here: " << std::strerror(errno);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const std::uint16_t port = port_of(listener.get());

  const json answer = why(port);
  ASSERT_EQ(answer["holders"].size(), 1U) << answer.dump();
  EXPECT_EQ(answer["holders"][0]["family"], "IPv6");
  EXPECT_EQ(answer["holders"][0]["pid"], ::getpid());
  EXPECT_EQ(bind_result(answer, "TCP", "0.0.0.0", false), "Address already in use");
  EXPECT_EQ(bind_result(answer, "UDP", "0.0.0.0", false), "ok");
  EXPECT_EQ(answer["verdict"], "busy");
  EXPECT_NE(answer["summary"].get<std::string>().find("(pid " + std::to_string(::getpid()) + ")"),
            std::string::npos)
      << answer["summary"];
}

// A listener whose only descriptor was sent over a Unix socket by a process
// that has ended: the descriptor waits in the receiving socket's queue, and
// no process holds the listener.
TEST_F(LocalCausesTest, AListenerNoProcessHoldsIsNotAnotherUsersOrOutOfSight) {
  if (std::filesystem::read_symlink("/proc/self/ns/pid") != "pid:[4026531836]")
    GTEST_SKIP() << "in a PID namespace of its own, a holder could be out of sight";
  std::array<int, 2> pair{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  Fd receiver(pair[0]);
  Fd sender(pair[1]);
  std::array<int, 2> ready{};
  ASSERT_EQ(::pipe2(ready.data(), O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int listener = listen_on_loopback(0, false);
    const std::uint16_t port = port_of(listener);
    char byte = 0;
    iovec piece{&byte, 1};
    std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
    const bool sent = ::sendmsg(pair[1], &message, 0) == 1;
    (void)!::write(ready[1], &port, sent ? sizeof port : 0);
    ::_exit(0);
  }
  ::close(ready[1]);
  std::uint16_t port = 0;
  const bool got = ::read(ready[0], &port, sizeof port) == sizeof port;
  ::close(ready[0]);
  ::waitpid(child, nullptr, 0);
  sender.reset();
  ASSERT_TRUE(got);

  const json answer = why(port);
  EXPECT_EQ(answer["holders"], json::array());
  ASSERT_EQ(answer["unowned"].size(), 1U) << answer.dump();
  EXPECT_EQ(answer["unowned"][0]["reason"], "no_process");
  EXPECT_EQ(answer["unowned"][0]["state"], "LISTEN");
  EXPECT_EQ(answer["verdict"], "busy");
  EXPECT_NE(answer["summary"].get<std::string>().find("no process has open"), std::string::npos)
      << answer["summary"];
  // --port still counts it as held, and its added line corrects the reason.
  const AppOutput held = run_app("--port " + std::to_string(port));
  EXPECT_EQ(held.status, 0);
  EXPECT_NE(held.out.find(answer["summary"].get<std::string>()), std::string::npos) << held.out;
}

constexpr const char* kAsNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups";

TEST_F(LocalCausesTest, NobodyLearnsThatAnotherUsersListenerHoldsThePort) {
  const Fd listener(listen_on_loopback(0, false));
  const std::string port = std::to_string(port_of(listener.get()));
  const AppOutput answer = run_app("--why " + port + " --json", kAsNobody);
  EXPECT_EQ(answer.status, 1) << answer.out;
  const json found = json::parse(answer.out);
  EXPECT_EQ(found["holders"], json::array());
  ASSERT_EQ(found["unowned"].size(), 1U) << answer.out;
  EXPECT_EQ(found["unowned"][0]["reason"], "another_user");
  EXPECT_EQ(found["unowned"][0]["owner"], "root");
  EXPECT_EQ(found["forwards"], nullptr);
  EXPECT_EQ(found["forwards_error"], "reading the firewall's rules needs administrator rights");
  EXPECT_EQ(found["summary"],
            "A server cannot bind " + port +
                " now: a socket of user root holds it (another user's process: run as "
                "administrator to see which)");
}

// A network namespace made by `ip netns add`, deleted on every way out.
class NamedNamespace {
 public:
  explicit NamedNamespace(std::string name) : name_(std::move(name)) {
    added_ = run_quietly("ip netns add " + name_) == 0 &&
             run_quietly("ip netns exec " + name_ + " ip link set lo up") == 0;
  }
  ~NamedNamespace() { run_quietly("ip netns delete " + name_); }
  NamedNamespace(const NamedNamespace&) = delete;
  NamedNamespace& operator=(const NamedNamespace&) = delete;
  bool added() const { return added_; }
  std::string exec() const { return "ip netns exec " + name_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool added_ = false;
};

std::string namespace_name(const char* role) {
  return std::string("tw-why-") + role + "-" + std::to_string(::getpid());
}

TEST(WhyPortTest, APrivilegedPortIsRefusedToNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "ip netns add and becoming nobody need root";
  const NamedNamespace own(namespace_name("priv"));
  if (!own.added()) GTEST_SKIP() << "ip netns add is refused here";
  // The start is per namespace; set here, the machine's own stays as it is.
  ASSERT_EQ(run_quietly(own.exec() + " sysctl -w net.ipv4.ip_unprivileged_port_start=1024"), 0);
  const AppOutput answer =
      run_app("--why 1000 --protocol tcp --json", own.exec() + " " + kAsNobody);
  EXPECT_EQ(answer.status, 1) << answer.out;
  const json found = json::parse(answer.out);
  EXPECT_EQ(found["privileged"], true);
  EXPECT_EQ(bind_result(found, "TCP", "0.0.0.0", false), "Permission denied");
  EXPECT_NE(found["summary"].get<std::string>().find("below ip_unprivileged_port_start (1024)"),
            std::string::npos)
      << found["summary"];
  // Root may bind it: the same port is free for it.
  const AppOutput as_root = run_app("--why 1000 --json", own.exec());
  EXPECT_EQ(as_root.status, 0) << as_root.out;
  EXPECT_EQ(json::parse(as_root.out)["privileged"], false);
}

TEST(WhyPortTest, AReservedPortIsToldYetStillBinds) {
  if (::geteuid() != 0) GTEST_SKIP() << "ip netns add needs root";
  const NamedNamespace own(namespace_name("resv"));
  if (!own.added()) GTEST_SKIP() << "ip netns add is refused here";
  ASSERT_EQ(run_quietly(own.exec() + " sysctl -w net.ipv4.ip_local_reserved_ports=47000-47010"), 0);
  const AppOutput reserved = run_app("--why 47005 --json", own.exec());
  EXPECT_EQ(reserved.status, 0) << reserved.out;
  EXPECT_EQ(json::parse(reserved.out)["reserved"], true);
  const AppOutput text = run_app("--why 47005", own.exec());
  EXPECT_NE(text.out.find("47005 is in ip_local_reserved_ports"), std::string::npos) << text.out;
  EXPECT_EQ(json::parse(run_app("--why 47011 --json", own.exec()).out)["reserved"], false);
}

// A DNAT rule in one private namespace towards a listener in another,
// joined by a veth pair: traffic to the port never meets a listener where
// the rule is, and the answer names the one it reaches.
TEST(WhyPortTest, ADnatRuleIsToldWithTheListenerItReaches) {
  if (::geteuid() != 0) GTEST_SKIP() << "ip netns add and nft need root";
  if (run_quietly("command -v nft") != 0) GTEST_SKIP() << "nft is not installed (nftables)";
  const NamedNamespace front(namespace_name("front"));
  const NamedNamespace back(namespace_name("back"));
  if (!front.added() || !back.added()) GTEST_SKIP() << "ip netns add is refused here";
  const std::string pid = std::to_string(::getpid());
  const std::string veth = "twf" + pid;
  ASSERT_EQ(run_quietly(front.exec() + " ip link add " + veth + " type veth peer name twb" + pid +
                        " netns " + back.name()),
            0);
  ASSERT_EQ(run_quietly(front.exec() + " ip addr add 10.213.0.1/24 dev " + veth), 0);
  ASSERT_EQ(run_quietly(front.exec() + " ip link set " + veth + " up"), 0);
  ASSERT_EQ(run_quietly(back.exec() + " ip addr add 10.213.0.2/24 dev twb" + pid), 0);
  ASSERT_EQ(run_quietly(back.exec() + " ip link set twb" + pid + " up"), 0);
  const std::string rules =
      "add table ip nat; add chain ip nat prerouting { type nat hook "
      "prerouting priority -100; }; add rule ip nat prerouting tcp dport "
      "8080 dnat to 10.213.0.2:80; add rule ip nat prerouting tcp dport "
      "@published dnat to 10.213.0.2:81";
  if (run_quietly(front.exec() +
                  " nft 'add table ip nat; add set ip nat published { type "
                  "inet_service; }; " +
                  rules.substr(std::string("add table ip nat; ").size()) + "'") != 0) {
    GTEST_SKIP() << "nft cannot make a nat rule here (no nf_tables nat in this kernel?)";
  }
  // The listener, in the other namespace, as its own process.
  const pid_t server = ::fork();
  if (server == 0) {
    ::execlp("ip", "ip", "netns", "exec", back.name().c_str(), "python3", "-c",
             "import socket,time\n"
             "s=socket.socket(); s.bind(('10.213.0.2', 80)); s.listen(); time.sleep(60)",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct Ender {
    pid_t pid;
    ~Ender() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } ender{server};
  for (int i = 0; i < 100 && run_quietly(back.exec() + " ss -Htln 'sport = :80' | grep -q .") != 0;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const AppOutput answer = run_app("--why 8080 --json", front.exec());
  EXPECT_EQ(answer.status, 0) << answer.out;  // a forward diverts; it keeps no bind from working
  const json found = json::parse(answer.out);
  ASSERT_TRUE(found["forwards"].is_array()) << answer.out;
  ASSERT_EQ(found["forwards"].size(), 1U) << answer.out;
  const json& forward = found["forwards"][0];
  EXPECT_EQ(forward["family"], "ip");
  EXPECT_EQ(forward["table"], "nat");
  EXPECT_EQ(forward["chain"], "prerouting");
  EXPECT_EQ(forward["target_address"], "10.213.0.2");
  EXPECT_EQ(forward["target_port"], 80);
  ASSERT_TRUE(forward["listener"].is_object()) << answer.out;
  EXPECT_EQ(forward["listener"]["local_address"], "10.213.0.2:80");
  EXPECT_EQ(forward["listener"]["namespace"]["kind"], "named");
  // The rule on a named set cannot be read for the port: counted, not dropped.
  EXPECT_EQ(found["forwards_unread"], 1);
  const AppOutput text = run_app("--port 8080", front.exec());
  EXPECT_NE(text.out.find("A DNAT rule (ip nat prerouting) sends traffic for 8080 to "
                          "10.213.0.2:80"),
            std::string::npos)
      << text.out;
}

}  // namespace
}  // namespace tidewatch
