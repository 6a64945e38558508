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
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "page_call/dispatcher.hpp"
#include "platform/platform.hpp"
#include "platform/process_table.hpp"
#include "platform/program_runner.hpp"
#include "platform/stop_signal.hpp"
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
  // A key stored already is not stored twice. ssh's own line: no comment.
  const std::string stored = read_text(server->path("fresh.known"));
  EXPECT_EQ(transport.accept_host_key(target_.host, sha256), std::nullopt);
  EXPECT_EQ(read_text(server->path("fresh.known")), stored);
  const std::string line = server->known_hosts_line("host_key");
  EXPECT_EQ(stored, line.substr(0, line.rfind(' ')) + "\n");
}

TEST_F(SshTest, AcceptHostKeyRefusesAChangedKeyAndSaysWhenTheHostIsNotReached) {
  // known_hosts holds another ED25519 key for the host: ssh refuses it,
  // and accepting the one offered now would let anyone who took the
  // host's address in.
  const std::string other = server->known_hosts_line("other_host_key");
  write_text(server->path("changed-accept.known"), other);
  auto& changed =
      kept(server->transport(server->client_config("changed-accept", "changed-accept.known")));
  EXPECT_EQ(changed.accept_host_key(target_.host, server->fingerprint("host_key")),
            "The host key of tw-test has changed");
  EXPECT_EQ(read_text(server->path("changed-accept.known")), other);

  const RemoteTarget closed{.host = *parse_ssh_host("127.0.0.1:" + std::to_string(free_port())),
                            .sudo = false};
  const auto unreachable =
      changed.accept_host_key(closed.host, server->fingerprint("host_key")).value_or("");
  EXPECT_TRUE(unreachable.starts_with("Cannot reach " + closed.host.name + ": ")) << unreachable;
  EXPECT_NE(unreachable.find("Connection refused"), std::string::npos) << unreachable;
}

// A host reached only through its ProxyCommand: HostName:Port is closed, so
// a key fetched past the proxy would find nothing.
TEST_F(SshTest, TheHostKeyOfAProxiedHostIsFetchedThroughTheProxy) {
  const std::string log = server->path("proxy.log");
  const std::string config = server->client_config("proxied", "proxied.known");
  std::string text = read_text(config);
  const std::string port_line = "  Port " + std::to_string(server->port()) + "\n";
  // One process that relays both ways, as nc or ssh -W would, and ends with
  // either side.
  const std::string proxy = server->path("proxy.py");
  write_text(proxy,
             "import os, select, socket\n"
             "open('" +
                 log +
                 "', 'a').write('used\\n')\n"
                 "s = socket.create_connection(('127.0.0.1', " +
                 std::to_string(server->port()) +
                 "))\n"
                 "while True:\n"
                 "    ready = select.select([0, s], [], [])[0]\n"
                 "    data = os.read(0, 65536) if 0 in ready else s.recv(65536)\n"
                 "    if not data: break\n"
                 "    if 0 in ready: s.sendall(data)\n"
                 "    else: os.write(1, data)\n");
  text.replace(text.find(port_line), port_line.size(),
               "  Port " + std::to_string(free_port()) + "\n  ProxyCommand /usr/bin/python3 " +
                   proxy + "\n");
  write_text(config, text);
  write_text(server->path("proxied.known"), "");
  auto& transport = kept(server->transport(config));
  const std::string sha256 = server->fingerprint("host_key");

  const auto unknown = scan_remote_ports(transport, target_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown host key for tw-test: " + sha256);
  EXPECT_EQ(transport.accept_host_key(target_.host, sha256), std::nullopt);
  const auto scanned = scan_remote_ports(transport, target_);
  EXPECT_TRUE(scanned) << scanned.error();
  EXPECT_NE(read_text(log), "");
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

  // The rule allows lsof alone: a kill through sudo is refused, and names
  // what to allow. Without sudo, the login may not signal root's process:
  // kill's own words, without the shell's "sh: N: ".
  ChildProcess roots({"/bin/sleep", "60"});
  const nlohmann::json roots_pid = roots.pid();
  EXPECT_EQ(testing::call(dispatcher, "kill_process_by_pid",
                          {{"pid", roots_pid}, {"host", "tw-test"}, {"sudo", true}}),
            testing::rejected_with("sudo on tw-test needs a password; allow it without one for "
                                   "kill or turn off sudo for this host"));
  EXPECT_EQ(
      testing::call(dispatcher, "kill_process_by_pid",
                    {{"pid", roots_pid}, {"host", "tw-test"}, {"sudo", false}}),
      testing::rejected_with("Failed to kill process with PID: " + std::to_string(roots.pid()) +
                             " on tw-test (kill: Operation not permitted)"));
  EXPECT_TRUE(testing::process_runs(roots.pid()));

  rule.remove();
  EXPECT_EQ(testing::call(dispatcher, "get_port_info", {{"host", "tw-test"}, {"sudo", true}}),
            testing::rejected_with("sudo on tw-test needs a password; allow it without one for "
                                   "lsof or turn off sudo for this host"));
}

#ifdef TIDEWATCH_APP_PATH
// A terminal answer, `tidewatch --port N --host tw-test`, with the test's
// config and a runtime directory of its own for the shared connections.
struct TerminalAnswer {
  int status = -1;
  std::string output;
  std::string errors;
};

TerminalAnswer answer_in_terminal(const std::string& config, const std::string& runtime,
                                  std::uint16_t port) {
  TerminalAnswer answer;
  const auto ran = system_program_runner().run(
      "/usr/bin/env",
      {"TIDEWATCH_TEST_SSH_CONFIG=" + config, "XDG_RUNTIME_DIR=" + runtime, "NO_COLOR=1",
       TIDEWATCH_APP_PATH, "--port", std::to_string(port), "--host", "tw-test"},
      [&answer](std::string_view piece) { answer.output.append(piece); },
      RunLimits{.time_limit = std::chrono::seconds(120),
                .output_limit = 1 << 20,
                .stop = nullptr,
                .input = {}});
  if (ran && !ran->signal) {
    answer.status = ran->exit_status;
    answer.errors = ran->error_output;
  }
  return answer;
}

std::string private_directory(const std::string& path) {
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), 0700);
  return path;
}

// sshd allows 10 sessions on one connection (MaxSessions); 50 terminal
// answers at once share one, and none may end another's.
TEST_F(SshTest, FiftyTerminalAnswersAtOnceAreAllAnswered) {
  const LoopbackSocket listener(SOCK_STREAM);
  write_text(server->path("many.known"), server->known_hosts_line("host_key"));
  const std::string config = server->client_config("many", "many.known");
  const std::string runtime = private_directory(server->path("rt-m"));
  std::vector<TerminalAnswer> answers(50);
  std::vector<std::thread> threads;
  for (TerminalAnswer& answer : answers) {
    threads.emplace_back([&] { answer = answer_in_terminal(config, runtime, listener.port()); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const TerminalAnswer& answer : answers) {
    EXPECT_EQ(answer.status, 0) << answer.errors;
    EXPECT_NE(answer.output.find(":" + std::to_string(listener.port()) + " "), std::string::npos)
        << answer.output;
  }
}
#endif

// A host whose lsof and login the test makes misbehave (SshServer::Hostile).
SshServer* hostile = nullptr;

class HostileSshTest : public SshTest {
 protected:
  static void SetUpTestSuite() {
    SshTest::SetUpTestSuite();
    if (hostile == nullptr) {
      hostile = new SshServer(SshServer::Hostile{});  // NOLINT(cppcoreguidelines-owning-memory)
    }
  }
  static void TearDownTestSuite() {
    delete hostile;  // NOLINT(cppcoreguidelines-owning-memory)
    hostile = nullptr;
    SshTest::TearDownTestSuite();
  }
  void SetUp() override {
    if (!hostile->running()) GTEST_SKIP() << "a hostile sshd needs root and unshare";
    hostile->set_lsof("");
    hostile->set_login("");
  }
  void TearDown() override {
    SshTest::TearDown();
    hostile->set_lsof("");
    hostile->set_login("");
  }

  std::string config(const std::string& name) {
    write_text(hostile->path(name + ".known"), hostile->known_hosts_line("host_key"));
    return hostile->client_config(name, name + ".known");
  }
  SshTransport& transport(const std::string& name) {
    return kept(hostile->transport(config(name)));
  }
};

// Whether the process ends within a few seconds.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 100 && testing::process_runs(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !testing::process_runs(pid);
}

pid_t pid_in(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = read_text(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// A remote lsof that never ends is ended by the host itself, both at the
// script's time limit and when the session ends early (here: the
// application closes), with the shell that ran it.
TEST_F(HostileSshTest, AHungLsofLeavesNoProcessOnTheHost) {
  auto& hung = transport("hung");
  const std::string pids = hostile->path("hung.pids");
  hostile->set_lsof("echo $$ $PPID >>" + pids + "; exec sleep 1000");
  const auto timed_out =
      scan_remote_ports(hung, target_, RemoteLimits{.time_limit = std::chrono::seconds(2)});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(),
            "Failed to scan ports on tw-test: lsof did not finish within 2 seconds");
  const std::string first = read_text(pids);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(ends_soon(std::stoi(first)));
  EXPECT_TRUE(ends_soon(std::stoi(first.substr(first.find(' ')))));

  write_text(pids, "");
  StopSignal stop;
  std::thread scan([&] {
    (void)scan_remote_ports(hung, target_,
                            RemoteLimits{.time_limit = std::chrono::seconds(60), .stop = &stop});
  });
  const pid_t lsof = pid_in(pids);
  stop.request();
  scan.join();
  ASSERT_GT(lsof, 0);
  const std::string second = read_text(pids);
  EXPECT_TRUE(ends_soon(lsof));
  EXPECT_TRUE(ends_soon(std::stoi(second.substr(second.find(' ')))));
}

// The host's shell never holds lsof's output: 1.1 GB of it is cut at the
// cap while the shells that ran it stay small.
TEST_F(HostileSshTest, ALargeLsofOutputKeepsTheHostsShellSmall) {
  auto& large = transport("large");
  const std::string peaks = hostile->path("large.peaks");
  // The shells' peak memory is read after 100 MiB, while they still run.
  const std::string write = "yes 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME' | head -c ";
  hostile->set_lsof(
      "trap '' PIPE\n" + write +
      "104857600\n"
      "p=$PPID\n"
      "while [ \"$p\" -gt 1 ]; do\n"
      "  sed -n 's/^Name:[[:space:]]*//p; s/^VmHWM:[[:space:]]*\\([0-9]*\\) kB/\\1/p' "
      "/proc/$p/status | tr '\\n' ' ' >>" +
      peaks + "\n  echo >>" + peaks +
      "\n"
      "  p=$(sed 's/.*) [A-Z] \\([0-9]*\\).*/\\1/' /proc/$p/stat)\n"
      "done\n" +
      write + "1000000000");
  const auto scanned = scan_remote_ports(large, target_);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error(), "Failed to scan ports on tw-test: lsof wrote more than 128 MiB");
  const std::string text = read_text(peaks);
  ASSERT_FALSE(text.empty()) << "no shell of the scan was found: "
                             << read_text(hostile->path("lsof-behaviour"));
  // "NAME KILOBYTES" for each process from lsof up; the shells are "sh".
  std::istringstream lines(text);
  int shells = 0;
  for (std::string name; lines >> name;) {
    long kilobytes = 0;
    lines >> kilobytes;
    if (name != "sh") continue;
    ++shells;
    EXPECT_LT(kilobytes, 32 * 1024) << "a shell of the scan reached " << kilobytes << " kB";
  }
  EXPECT_GE(shells, 2) << text;
}

// Output that is not lsof's is named as such, not taken for "no sockets";
// and a login whose words would drive a terminal reaches it as text.
TEST_F(HostileSshTest, HostileOutputAndErrorsHaveTheirOwnFilteredTexts) {
  auto& garbled = transport("garbled");
  hostile->set_lsof("printf 'Segmentation \\033[31mfault\\n'; head -c 200000 /dev/urandom");
  const auto unread = scan_remote_ports(garbled, target_);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(),
            "tw-test's lsof wrote output Tidewatch cannot read: Segmentation \\x1b[31mfault");

  hostile->set_login("printf '\\033]0;owned\\007\\033[31mred alert\\n' >&2; exit 1");
  const auto refused = scan_remote_ports(garbled, target_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed to scan ports on tw-test: the host's shell did not run the script (exit "
            "status 1: \\x1b]0;owned\\x07\\x1b[31mred alert)");
#ifdef TIDEWATCH_APP_PATH
  const TerminalAnswer answer = answer_in_terminal(config("garbled-terminal"),
                                                   private_directory(hostile->path("rt-g")), 7777);
  EXPECT_EQ(answer.status, 2);
  EXPECT_EQ(answer.errors, "tidewatch: " + refused.error() + "\n");
#endif
}

#ifdef TIDEWATCH_APP_PATH
// A terminal answer that ends while another runs leaves that one's shared
// connection alone.
TEST_F(HostileSshTest, AShortRunDuringALongOneLeavesItsConnection) {
  const LoopbackSocket listener(SOCK_STREAM);
  const std::string config_file = config("long-short");
  const std::string runtime = private_directory(hostile->path("rt-ls"));
  const std::string slow = hostile->path("long-short.slow");
  // The first lsof waits three seconds; the others answer at once.
  hostile->set_lsof("mkdir " + slow + " 2>/dev/null && sleep 3\nexec \"" + hostile->real_lsof() +
                    "\" \"$@\"");
  TerminalAnswer long_run;
  std::thread first([&] { long_run = answer_in_terminal(config_file, runtime, listener.port()); });
  for (int i = 0; i < 200 && !std::filesystem::exists(slow); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const TerminalAnswer short_run = answer_in_terminal(config_file, runtime, listener.port());
  first.join();
  EXPECT_EQ(short_run.status, 0) << short_run.errors;
  EXPECT_EQ(long_run.status, 0) << long_run.errors;
}
#endif

// A new process on the pid of a listener that ended while lsof ran: its
// record carries the marker that a kill refuses, and the newcomer lives.
TEST_F(HostileSshTest, APidTakenDuringTheScanGetsTheRefusingMarker) {
  auto& reused = transport("reused");
  const std::string ran = hostile->path("reused.ran");
  const std::string go = hostile->path("reused.go");
  hostile->set_lsof("\"" + hostile->real_lsof() + "\" \"$@\" >" + hostile->path("reused.out") +
                    "\n: >" + ran + "\nfor i in $(seq 100); do [ -e " + go +
                    " ] && break; sleep 0.1; done\ncat " + hostile->path("reused.out"));
  auto listener = std::make_unique<ListenerOfUser>(::geteuid());
  const pid_t pid = listener->pid();
  const std::uint16_t port = listener->port();
  ASSERT_GT(port, 0) << "the listener did not start";

  Expected<std::vector<PortInfo>, std::string> scanned = std::vector<PortInfo>{};
  std::thread scan([&] { scanned = scan_remote_ports(reused, target_); });
  for (int i = 0; i < 400 && !std::filesystem::exists(ran); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  listener.reset();  // ends and reaps it: its pid is free
  std::unique_ptr<ChildProcess> newcomer = testing::child_on_pid(pid, {"/bin/sleep", "600"});
  write_text(go, "");
  scan.join();
  if (!newcomer) GTEST_SKIP() << "cannot start a process on pid " << pid << " (needs root)";
  ASSERT_TRUE(scanned) << scanned.error();
  // The listener's own record, by its pid: a process it was started
  // through may hold the same socket.
  const auto record = std::find_if(scanned->begin(), scanned->end(), [&](const PortInfo& r) {
    return r.pid == static_cast<Pid>(pid) && local_port(r.local_address) == port;
  });
  ASSERT_NE(record, scanned->end()) << "the listener's pid has no record on its port";
  EXPECT_EQ(record->start_time, "changed-during-scan");
  EXPECT_EQ(kill_remote_process(reused, target_, record->pid, record->start_time),
            "Failed to kill process with PID: " + std::to_string(pid) +
                " on tw-test (the process changed during the scan; scan again)");
  EXPECT_TRUE(testing::process_runs(newcomer->pid()));
}

}  // namespace
}  // namespace tidewatch
