// Another machine's sockets through a real OpenSSH server: one sshd on
// 127.0.0.1 at a free port, with generated host and user keys and a config
// of its own, and ssh clients that read only the test's own files (ssh -F),
// never the user's ~/.ssh. Skipped when sshd cannot start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_table.hpp"
#include "platform/program_runner.hpp"
#include "port_scanner/port_scanner.hpp"
#include "remote/remote_work.hpp"
#include "remote/ssh_transport.hpp"
#include "test_support.hpp"

namespace tidewatch {
namespace {

using testing::ChildProcess;
using testing::LoopbackSocket;

std::string run_output(const std::string& program, const std::vector<std::string>& arguments) {
  std::string output;
  const auto ran = system_program_runner().run(
      program, arguments, [&output](std::string_view piece) { output.append(piece); },
      RunLimits{.time_limit = std::chrono::seconds(30),
                .output_limit = 1 << 20,
                .stop = nullptr,
                .input = {}});
  if (!ran || ran->exit_status != 0) throw std::runtime_error("cannot run " + program);
  return output;
}

std::string read_text(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The one sshd of this test binary, and the files its clients read.
class SshServer {
 public:
  SshServer() {
    char pattern[] = "/tmp/tw-ssh-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    for (const char* key : {"host_key", "other_host_key", "user_key", "stranger_key"}) {
      run_output("/usr/bin/ssh-keygen",
                 {"-q", "-t", "ed25519", "-N", "", "-C", key, "-f", path(key)});
    }
    std::filesystem::copy_file(path("user_key.pub"), path("authorized_keys"));
    // sshd wants its privilege separation directory; Debian's package makes
    // it only when its own service starts.
    ::mkdir("/run/sshd", 0755);
    port_ = free_port();
    write_text(path("sshd_config"), "Port " + std::to_string(port_) +
                                        "\n"
                                        "ListenAddress 127.0.0.1\n"
                                        "HostKey " +
                                        path("host_key") +
                                        "\n"
                                        "PidFile none\n"
                                        "AuthorizedKeysFile " +
                                        path("authorized_keys") +
                                        "\n"
                                        "UsePAM no\n"
                                        "PasswordAuthentication no\n"
                                        "KbdInteractiveAuthentication no\n"
                                        "PermitRootLogin prohibit-password\n"
                                        "StrictModes no\n"
                                        "LogLevel ERROR\n");
    const std::string user = run_output("/usr/bin/id", {"-un"});
    user_ = user.substr(0, user.find('\n'));
    try {
      // Its own log, and none of the test's descriptors: an sshd left behind
      // by a crashed test must not hold the test runner's output open.
      sshd_ = std::make_unique<ChildProcess>(std::vector<std::string>{
          "/bin/sh", "-c", "exec /usr/sbin/sshd -D -E \"$1\" -f \"$2\" </dev/null >/dev/null 2>&1",
          "sh", path("sshd.log"), path("sshd_config")});
    } catch (const std::exception&) {
      return;
    }
    for (int i = 0; i < 250 && !accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SshServer() {
    sshd_.reset();
    std::filesystem::remove_all(directory_);
  }
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  bool running() const { return sshd_ && accepts(port_); }
  std::string path(const std::string& name) const { return directory_ + "/" + name; }
  std::uint16_t port() const { return port_; }

  // The host key line as known_hosts holds it.
  std::string known_hosts_line(const std::string& key) const {
    return "[127.0.0.1]:" + std::to_string(port_) + " " + read_text(path(key + ".pub"));
  }

  // A client config naming the server as host `tw-test`, with its own
  // known_hosts file `known_hosts` and identity `identity`; the name of
  // the config file.
  std::string client_config(const std::string& name, const std::string& known_hosts,
                            const std::string& identity = "user_key") const {
    write_text(path(name),
               "Host tw-test\n"
               "  HostName 127.0.0.1\n"
               "  Port " +
                   std::to_string(port_) +
                   "\n"
                   "  User " +
                   user_ +
                   "\n"
                   "Host *\n"
                   "  IdentityFile " +
                   path(identity) +
                   "\n"
                   "  IdentitiesOnly yes\n"
                   "  IdentityAgent none\n"
                   "  UserKnownHostsFile " +
                   path(known_hosts) +
                   "\n"
                   "  GlobalKnownHostsFile /dev/null\n"
                   "  HashKnownHosts no\n"
                   "  CheckHostIP no\n");
    return path(name);
  }

  // A transport that reads only `config`, with shared connections in a
  // control directory of its own (a master of another config would skip
  // that config's checks).
  std::unique_ptr<SshTransport> transport(const std::string& config) const {
    const std::string control = config + ".control";
    std::filesystem::create_directory(control);
    ::chmod(control.c_str(), 0700);
    SshSettings settings;
    settings.config_file = config;
    settings.control_directory = control;
    settings.connect_timeout = std::chrono::seconds(5);
    return std::make_unique<SshTransport>(system_program_runner(), settings);
  }

 private:
  std::string directory_;
  std::string user_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> sshd_;
};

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

  const auto holders = scan_remote_port_holders(transport, target_, listener.port());
  ASSERT_TRUE(holders) << holders.error();
  ASSERT_EQ(holders->size(), 1U);
  EXPECT_EQ((*holders)[0].pid, static_cast<Pid>(::getpid()));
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
  const std::string fingerprint =
      run_output("/usr/bin/ssh-keygen", {"-l", "-f", server->path("host_key.pub")});
  const std::string sha256 = fingerprint.substr(
      fingerprint.find(' ') + 1,
      fingerprint.find(' ', fingerprint.find(' ') + 1) - fingerprint.find(' ') - 1);
  ASSERT_TRUE(sha256.starts_with("SHA256:")) << fingerprint;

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

}  // namespace
}  // namespace tidewatch
