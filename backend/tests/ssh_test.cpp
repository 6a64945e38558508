// Another machine's sockets through a real OpenSSH server (ssh_server.hpp):
// ssh clients that read only the test's own files, never the user's ~/.ssh.
// Skipped when sshd cannot start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "page_call/dispatcher.hpp"
#include "platform/platform.hpp"
#include "platform/process_table.hpp"
#include "platform/program_runner.hpp"
#include "port_scanner/port_scanner.hpp"
#include "remote/remote_work.hpp"
#include "remote/ssh_transport.hpp"
#include "ssh_server.hpp"
#include "test_support.hpp"

namespace tidewatch {
namespace {

using testing::ChildProcess;
using testing::free_port;
using testing::LoopbackSocket;
using testing::read_text;
using testing::SshServer;
using testing::write_text;

SshServer* server = nullptr;
// The transport the tests that need a working login share, so that they
// share its one connection.
std::unique_ptr<SshTransport> shared_transport;

class SshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (server == nullptr) server = new SshServer();  // NOLINT(cppcoreguidelines-owning-memory)
  }
  static void TearDownTestSuite() {
    if (shared_transport) shared_transport->close_connections();
    shared_transport.reset();
    delete server;  // NOLINT(cppcoreguidelines-owning-memory)
    server = nullptr;
  }
  void SetUp() override {
    if (!server->running()) GTEST_SKIP() << "sshd did not start on 127.0.0.1";
  }

  // The shared transport that knows the server's host key.
  static SshTransport& trusted() {
    if (!shared_transport) {
      write_text(server->path("shared.known"), server->known_hosts_line("host_key"));
      shared_transport = server->transport(server->client_config("shared", "shared.known"));
    }
    return *shared_transport;
  }

  // A transport of its own that knows the server's host key.
  SshTransport& trusted(const std::string& name) {
    write_text(server->path(name + ".known"), server->known_hosts_line("host_key"));
    return kept(server->transport(server->client_config(name, name + ".known")));
  }

  // Kept until the test ends, when its shared connection is closed.
  SshTransport& kept(std::unique_ptr<SshTransport> transport) {
    transports_.push_back(std::move(transport));
    return *transports_.back();
  }

  void TearDown() override {
    for (const auto& transport : transports_) transport->close_connections();
  }

  const RemoteTarget target_{.host = *parse_ssh_host("tw-test"), .sudo = false};
  std::vector<std::unique_ptr<SshTransport>> transports_;
};

TEST_F(SshTest, ScanOverSshListsWhatTheLocalScanLists) {
  const LoopbackSocket listener(SOCK_STREAM);
  auto& transport = trusted();
  const auto remote = scan_remote_ports(transport, target_);
  ASSERT_TRUE(remote) << remote.error();
  const auto local = scan_ports(system_process_table(), system_program_runner());
  ASSERT_TRUE(local) << local.error();
  const auto ours = [&listener](const std::vector<PortInfo>& records) {
    for (const PortInfo& record : records) {
      if (record.port == listener.port() && record.pid == static_cast<Pid>(::getpid())) {
        return record;
      }
    }
    ADD_FAILURE() << "port " << listener.port() << " is not listed";
    return PortInfo{};
  };
  const PortInfo over_ssh = ours(*remote);
  const PortInfo here = ours(*local);
  EXPECT_EQ(over_ssh.process_name, here.process_name);
  EXPECT_EQ(over_ssh.command, here.command);
  EXPECT_EQ(over_ssh.start_time, here.start_time);
  ASSERT_TRUE(over_ssh.start_time);
  EXPECT_EQ(over_ssh.state, "LISTEN");
  EXPECT_EQ(over_ssh.local_address, here.local_address);
  EXPECT_EQ(over_ssh.supervisor, here.supervisor);
  EXPECT_FALSE(over_ssh.cookie);
  EXPECT_FALSE(over_ssh.bytes_sent);
  // The server's own listener is seen too, held by its sshd.
  bool sshd_listed = false;
  for (const PortInfo& record : *remote) {
    sshd_listed = sshd_listed || (record.port == server->port() && record.process_name == "sshd");
  }
  EXPECT_TRUE(sshd_listed);

  // The holders of the port number on any address; other programs on this
  // machine may use the same number on another one.
  const auto holders = scan_remote_port_holders(transport, target_, listener.port());
  ASSERT_TRUE(holders) << holders.error();
  std::vector<Pid> on_our_address;
  for (const PortInfo& record : *holders) {
    EXPECT_EQ(record.port, listener.port());
    if (record.local_address == here.local_address) on_our_address.push_back(record.pid);
  }
  EXPECT_EQ(on_our_address, std::vector<Pid>{static_cast<Pid>(::getpid())});
}

TEST_F(SshTest, KillOverSshEndsTheProcessItSawAndNoOther) {
  auto& transport = trusted();
  ChildProcess child({"/bin/sleep", "60"});
  const auto status = system_process_table().read_status(static_cast<Pid>(child.pid()));
  ASSERT_TRUE(status);
  const Pid pid = static_cast<Pid>(child.pid());

  const auto stale = kill_remote_process(transport, target_, pid, "1");
  ASSERT_TRUE(stale);
  EXPECT_EQ(*stale, "Failed to kill process with PID: " + std::to_string(pid) +
                        " on tw-test (it has ended and its PID now belongs to another process)");
  EXPECT_TRUE(testing::process_runs(child.pid()));

  EXPECT_EQ(kill_remote_process(transport, target_, 1, std::nullopt),
            "Failed to kill process with PID: 1 on tw-test");

  EXPECT_EQ(kill_remote_process(transport, target_, pid, status->start_time), std::nullopt);
  const int wait_status = child.wait_for_exit(std::chrono::seconds(5));
  ASSERT_TRUE(WIFSIGNALED(wait_status));
  EXPECT_EQ(WTERMSIG(wait_status), SIGTERM);
}

TEST_F(SshTest, KillOverSshSendsKillToAProcessThatIgnoresTerm) {
  auto& transport = trusted();
  const auto child = testing::start_shell_child("");
  EXPECT_EQ(kill_remote_process(transport, target_, static_cast<Pid>(child->pid()), std::nullopt),
            std::nullopt);
  const int wait_status = child->wait_for_exit(std::chrono::seconds(5));
  ASSERT_TRUE(WIFSIGNALED(wait_status));
  EXPECT_EQ(WTERMSIG(wait_status), SIGKILL);
}

TEST_F(SshTest, ProcessDetailsAndChainOverSsh) {
  auto& transport = trusted();
  const auto table = read_remote_process(transport, target_, static_cast<Pid>(::getpid()));
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ((*table)->read_name(static_cast<Pid>(::getpid())),
            system_process_table().read_name(static_cast<Pid>(::getpid())));
  EXPECT_TRUE((*table)->read_status(1));  // the chain reaches pid 1
  const auto gone = read_remote_process(transport, target_, 0x7ffffff0);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE((*gone)->list_pids().empty());
}

TEST_F(SshTest, UnknownHostKeyShowsItsFingerprintAndIsStoredOnlyAsSeen) {
  write_text(server->path("fresh.known"), "");
  auto& transport = kept(server->transport(server->client_config("fresh", "fresh.known")));
  const std::string sha256 = server->fingerprint("host_key");
  ASSERT_TRUE(sha256.starts_with("SHA256:")) << sha256;

  const auto unknown = scan_remote_ports(transport, target_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown host key for tw-test: " + sha256);

  // Another key than the one the user saw is never stored.
  EXPECT_EQ(
      transport.accept_host_key(target_.host, "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
      "The host key of tw-test changed while you were deciding; nothing was stored");
  EXPECT_EQ(read_text(server->path("fresh.known")), "");

  EXPECT_EQ(transport.accept_host_key(target_.host, sha256), std::nullopt);
  const auto scanned = scan_remote_ports(transport, target_);
  EXPECT_TRUE(scanned) << scanned.error();
}

TEST_F(SshTest, EachFailureHasItsOwnText) {
  write_text(server->path("changed.known"), server->known_hosts_line("other_host_key"));
  auto& changed = kept(server->transport(server->client_config("changed", "changed.known")));
  const auto refused_key = scan_remote_ports(changed, target_);
  ASSERT_FALSE(refused_key);
  EXPECT_EQ(refused_key.error(), "The host key of tw-test has changed");

  write_text(server->path("stranger.known"), server->known_hosts_line("host_key"));
  auto& stranger =
      kept(server->transport(server->client_config("stranger", "stranger.known", "stranger_key")));
  const auto refused_login = scan_remote_ports(stranger, target_);
  ASSERT_FALSE(refused_login);
  EXPECT_EQ(refused_login.error(),
            "Authentication to tw-test was refused (Tidewatch uses your SSH keys and agent only)");

  auto& transport = trusted("unreachable");
  const RemoteTarget closed{.host = *parse_ssh_host("127.0.0.1:" + std::to_string(free_port())),
                            .sudo = false};
  const auto unreachable = scan_remote_ports(transport, closed);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("Cannot reach " + closed.host.name + ": "))
      << unreachable.error();
  EXPECT_NE(unreachable.error().find("Connection refused"), std::string::npos)
      << unreachable.error();
}

// A listener on 127.0.0.1 held by a child that runs as another user: what
// that user's own login can see. lsof cannot look into the user's sshd
// session, which is not dumpable, so the login's list holds only this.
class ListenerOfUser {
 public:
  explicit ListenerOfUser(unsigned uid) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls between fork and the end: the test has threads.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0 ||
          // A change of user makes a process undumpable, whose /proc/PID/fd
          // its user cannot read; a program the user started would be.
          ::prctl(PR_SET_DUMPABLE, 1) != 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 1) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::_exit(1);
      }
      const std::uint16_t port = ntohs(address.sin_port);
      if (::write(pipe_ends[1], &port, sizeof port) != sizeof port) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(pipe_ends[1]);
    if (pid_ > 0 && ::read(pipe_ends[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(pipe_ends[0]);
  }
  ~ListenerOfUser() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ListenerOfUser(const ListenerOfUser&) = delete;
  ListenerOfUser& operator=(const ListenerOfUser&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Ends a transport's shared connections when the test body ends, also on a
// failed assertion: a test user with a session still open cannot be removed.
struct ConnectionsClosed {
  SshTransport& transport;
  ~ConnectionsClosed() { transport.close_connections(); }
};

// The page's answer for the host: what a login that is not root sees, and
// through sudo -n (a rule for lsof alone) every user's sockets; without the
// rule, sudo's refusal.
TEST_F(SshTest, SudoOverSshListsWhatOnlyRootSeesAndWithoutItTheLoginsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a test user and a sudoers rule need root";
  if (::access("/usr/bin/sudo", X_OK) != 0) {
    GTEST_SKIP() << "sudo is not installed (scripts/install-deps.sh installs it)";
  }
  const testing::TestUser user;
  ASSERT_TRUE(user.made()) << "cannot make the test user " << user.name();
  testing::SudoersRule rule(user.name(), {"/usr/bin/lsof"});
  ASSERT_EQ(rule.error(), "");
  write_text(server->path("sudo.known"), server->known_hosts_line("host_key"));
  const auto transport =
      server->transport(server->client_config("sudo", "sudo.known", "user_key", user.name()));
  const ConnectionsClosed closed{*transport};

  const LoopbackSocket listener(SOCK_STREAM);  // root's, as the test runs
  const ListenerOfUser own_listener(user.uid());
  ASSERT_GT(own_listener.port(), 0) << "the test user's listener did not start";
  asio::thread_pool pool(2);
  Dispatcher dispatcher(pool, system_platform(), {}, transport.get());

  const auto listed = [&](bool sudo) {
    const testing::Answer answer =
        testing::call(dispatcher, "get_port_info", {{"host", "tw-test"}, {"sudo", sudo}});
    EXPECT_EQ(answer.outcome, Outcome::resolved) << answer.json;
    return nlohmann::json::parse(answer.json, nullptr, false);
  };
  const auto holds = [](const nlohmann::json& records, std::uint16_t port, pid_t pid) {
    return std::any_of(records.begin(), records.end(), [&](const nlohmann::json& record) {
      return record["port"] == port && record["pid"] == pid;
    });
  };

  const nlohmann::json through_sudo = listed(true);
  ASSERT_TRUE(through_sudo.is_array());
  EXPECT_TRUE(holds(through_sudo, listener.port(), ::getpid()))
      << "root's listener is not listed through sudo";
  EXPECT_TRUE(holds(through_sudo, own_listener.port(), own_listener.pid()));

  const nlohmann::json own = listed(false);
  ASSERT_TRUE(own.is_array());
  EXPECT_FALSE(holds(own, listener.port(), ::getpid())) << "root's listener is listed without sudo";
  EXPECT_TRUE(holds(own, own_listener.port(), own_listener.pid()))
      << "the login's own listener is not listed";
  for (const nlohmann::json& record : own) {
    struct stat process {};
    const std::string proc = "/proc/" + std::to_string(record["pid"].get<long>());
    if (::stat(proc.c_str(), &process) != 0) continue;  // ended since
    EXPECT_EQ(process.st_uid, user.uid()) << record.dump();
  }

  rule.remove();
  EXPECT_EQ(testing::call(dispatcher, "get_port_info", {{"host", "tw-test"}, {"sudo", true}}),
            testing::rejected_with("sudo on tw-test needs a password; allow it without one for "
                                   "lsof or turn off sudo for this host"));
}

}  // namespace
}  // namespace tidewatch
