#include "ssh_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/program_runner.hpp"

namespace tidewatch::testing {
namespace {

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

// The exit status of a program, or -1 when it could not run.
int run_status(const std::string& program, const std::vector<std::string>& arguments) {
  const auto ran = system_program_runner().run(
      program, arguments, [](std::string_view) {},
      RunLimits{.time_limit = std::chrono::seconds(30),
                .output_limit = 1 << 20,
                .stop = nullptr,
                .input = {}});
  if (!ran || ran->signal) return -1;
  return ran->exit_status;
}

}  // namespace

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
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("cannot bind a port of 127.0.0.1");
  return ntohs(address.sin_port);
}

SshServer::SshServer() { start(false); }

SshServer::SshServer(Hostile) { start(true); }

void SshServer::set_lsof(const std::string& behaviour) const {
  write_text(path("lsof-behaviour"),
             behaviour.empty() ? "exec \"" + real_lsof() + "\" \"$@\"\n" : behaviour + "\n");
}

void SshServer::set_login(const std::string& behaviour) const {
  write_text(path("login-behaviour"), behaviour + "\n");
}

void SshServer::start(bool hostile) {
  char pattern[] = "/tmp/tw-ssh-XXXXXX";
  directory_ = ::mkdtemp(pattern);
  for (const char* key : {"host_key", "other_host_key", "user_key", "stranger_key"}) {
    run_output("/usr/bin/ssh-keygen",
               {"-q", "-t", "ed25519", "-N", "", "-C", key, "-f", path(key)});
  }
  std::filesystem::copy_file(path("user_key.pub"), path("authorized_keys"));
  // sshd reads authorized_keys as the user who logs in, who may be a test
  // user other than the one that made the directory; the private keys stay
  // 0600.
  ::chmod(directory_.c_str(), 0711);
  ::chmod(path("authorized_keys").c_str(), 0644);
  // sshd wants its privilege separation directory; Debian's package makes
  // it only when its own service starts.
  ::mkdir("/run/sshd", 0755);
  const std::string user = run_output("/usr/bin/id", {"-un"});
  own_user_ = user.substr(0, user.find('\n'));
  std::string system_lsof;
  std::string mount_lsof;
  if (hostile) {
    for (const char* candidate : {"/usr/sbin/lsof", "/usr/bin/lsof", "/sbin/lsof"}) {
      if (system_lsof.empty() && ::access(candidate, X_OK) == 0) system_lsof = candidate;
    }
    if (::geteuid() != 0 || system_lsof.empty() || ::access("/usr/bin/unshare", X_OK) != 0) return;
    std::filesystem::copy_file(system_lsof, real_lsof());
    ::chmod(real_lsof().c_str(), 0755);
    write_text(path("lsof"), "#!/bin/sh\n. " + path("lsof-behaviour") + "\n");
    ::chmod(path("lsof").c_str(), 0755);
    set_lsof("");
    write_text(path("login"), "#!/bin/sh\n. " + path("login-behaviour") +
                                  "\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    ::chmod(path("login").c_str(), 0755);
    set_login("");
    // The mount is seen only by this sshd and its sessions, and goes with them.
    mount_lsof =
        "/usr/bin/unshare --mount --propagation private -- /bin/sh -c 'mount --bind \"$0\" "
        "\"$1\" && shift && exec \"$@\"' " +
        path("lsof") + " " + system_lsof + " ";
  }
  // The free port can be taken before sshd binds it on a machine where other
  // programs open many sockets; sshd then ends, and another port is tried.
  for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
    sshd_.reset();
    port_ = free_port();
    // MaxStartups: the readiness probes' and ssh-keyscan's connections,
    // which never log in, are not dropped at random on a loaded machine.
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
                                        "MaxStartups 100\n"
                                        "MaxSessions 10\n"
                                        "LogLevel VERBOSE\n" +
                                        (hostile ? "ForceCommand " + path("login") + "\n" : ""));
    try {
      // Its own log, and none of the test's descriptors: an sshd left behind
      // must not hold the test runner's output open. None is left behind
      // where setpriv can have it killed when the thread that started it
      // ends, as it does when a test crashes; the sessions it started end
      // with their shared connections, ControlPersist after their last run.
      const std::string guard =
          ::access("/usr/bin/setpriv", X_OK) == 0 ? "/usr/bin/setpriv --pdeathsig KILL -- " : "";
      sshd_ = std::make_unique<ChildProcess>(std::vector<std::string>{
          "/bin/sh", "-c",
          "exec " + guard + mount_lsof +
              "/usr/sbin/sshd -D -E \"$1\" -f \"$2\" </dev/null >/dev/null 2>&1",
          "sh", path("sshd.log"), path("sshd_config")});
    } catch (const std::exception&) {
      return;
    }
    // A loaded machine can take seconds to start it.
    for (int i = 0; i < 1500 && !accepts(port_) && process_runs(sshd_->pid()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

SshServer::~SshServer() {
  sshd_.reset();
  std::filesystem::remove_all(directory_);
}

bool SshServer::running() const { return sshd_ && accepts(port_); }

std::string SshServer::path(const std::string& name) const { return directory_ + "/" + name; }

std::string SshServer::known_hosts_line(const std::string& key, const std::string& host) const {
  return "[" + host + "]:" + std::to_string(port_) + " " + read_text(path(key + ".pub"));
}

int SshServer::sessions_started() const {
  // LogLevel VERBOSE writes one such line for each session.
  const std::string log = read_text(path("sshd.log"));
  int count = 0;
  for (std::size_t at = log.find("Starting session: "); at != std::string::npos;
       at = log.find("Starting session: ", at + 1)) {
    ++count;
  }
  return count;
}

std::string SshServer::fingerprint(const std::string& key) const {
  // "256 SHA256:… comment (ED25519)"
  const std::string line = run_output("/usr/bin/ssh-keygen", {"-l", "-f", path(key + ".pub")});
  const std::size_t begin = line.find(' ') + 1;
  return line.substr(begin, line.find(' ', begin) - begin);
}

std::string SshServer::client_config(const std::string& name, const std::string& known_hosts,
                                     const std::string& identity, const std::string& user,
                                     const std::string& hostname) const {
  write_text(path(name),
             "Host tw-test\n"
             "  HostName " +
                 hostname +
                 "\n"
                 "  Port " +
                 std::to_string(port_) +
                 "\n"
                 "  User " +
                 (user.empty() ? own_user_ : user) +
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

std::unique_ptr<SshTransport> SshServer::transport(const std::string& config) const {
  const std::string control = config + ".control";
  std::filesystem::create_directory(control);
  ::chmod(control.c_str(), 0700);
  SshSettings settings;
  settings.config_file = config;
  settings.control_directory = control;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.control_persist = std::chrono::seconds(5);
  return std::make_unique<SshTransport>(system_program_runner(), settings);
}

std::unique_ptr<ChildProcess> child_on_pid(pid_t pid, const std::vector<std::string>& argv) {
  if (::geteuid() != 0) return nullptr;
  // Another process of the machine may take the pid first; then it is tried
  // again, while the pid is still free.
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << pid - 1;
      last.flush();
      if (!last) return nullptr;
    }
    auto child = std::make_unique<ChildProcess>(argv);
    if (child->pid() == pid) return child;
    if (process_runs(pid)) return nullptr;
  }
  return nullptr;
}

namespace {

constexpr std::string_view kTestUserPrefix = "tw-ssh-";

std::string sudoers_rule_path(const std::string& user) {
  return "/etc/sudoers.d/tidewatch-test-" + user;
}

// What a test that crashed left: its user, named after its pid, and that
// user's rule, while no process of that pid runs.
void remove_leftover_test_users() {
  std::istringstream users(read_text("/etc/passwd"));
  for (std::string line; std::getline(users, line);) {
    const std::string name = line.substr(0, line.find(':'));
    if (!name.starts_with(kTestUserPrefix)) continue;
    const std::string pid = name.substr(kTestUserPrefix.size());
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::access(("/proc/" + pid).c_str(), F_OK) == 0) continue;
    ::unlink(sudoers_rule_path(name).c_str());
    run_status("/usr/sbin/userdel", {"--force", "--remove", name});
  }
}

}  // namespace

TestUser::TestUser() : name_(std::string(kTestUserPrefix) + std::to_string(::getpid())) {
  if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) return;
  remove_leftover_test_users();
  // A password field of `*`: no password logs in, yet sshd (without PAM)
  // does not take the account for a locked one, as it would `!`.
  if (run_status("/usr/sbin/useradd", {"--create-home", "--shell", "/bin/sh", "--password", "*",
                                       "--comment", "Tidewatch SSH test", name_}) != 0) {
    return;
  }
  made_ = true;
  if (const passwd* entry = ::getpwnam(name_.c_str())) uid_ = entry->pw_uid;
}

TestUser::~TestUser() {
  if (!made_) return;
  try {
    // --force: a session the test left open must not keep the user.
    run_status("/usr/sbin/userdel", {"--force", "--remove", name_});
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing more to do
  }
}

SudoersRule::SudoersRule(const std::string& user, const std::vector<std::string>& commands) {
  if (::geteuid() != 0) {
    error_ = "a sudoers rule needs root";
    return;
  }
  if (::access("/usr/bin/sudo", X_OK) != 0 || ::access("/usr/sbin/visudo", X_OK) != 0) {
    error_ = "sudo is not installed (scripts/install-deps.sh installs it)";
    return;
  }
  // sudo reads no file of sudoers.d whose name holds a dot, so the draft
  // beside it is never in force before visudo has passed it.
  path_ = sudoers_rule_path(user);
  const std::string draft = "/etc/sudoers.d/.tidewatch-test-" + user + ".draft";
  std::string rule = user + " ALL=(root) NOPASSWD: ";
  for (std::size_t i = 0; i < commands.size(); ++i) rule += (i == 0 ? "" : ", ") + commands[i];
  write_text(draft, rule + "\n");
  ::chmod(draft.c_str(), 0440);
  if (run_status("/usr/sbin/visudo", {"-c", "-q", "-f", draft}) != 0) {
    ::unlink(draft.c_str());
    error_ = "visudo refused the rule: " + rule;
    path_.clear();
    return;
  }
  if (::rename(draft.c_str(), path_.c_str()) != 0) {
    ::unlink(draft.c_str());
    error_ = "cannot put the rule in place at " + path_;
    path_.clear();
  }
}

SudoersRule::~SudoersRule() { remove(); }

void SudoersRule::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace tidewatch::testing
