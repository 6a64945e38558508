#pragma once

// A real OpenSSH server for the tests that reach another machine: one sshd
// on 127.0.0.1 at a free port, with generated host and user keys and a
// config of its own, and client configs that read only the test's own files
// (ssh -F), never the user's ~/.ssh. Also an ordinary test user to log in
// as, and a sudoers rule for that user only, for the tests that need a
// login that sees less than root.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remote/ssh_transport.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {

// The standard output of a program that must succeed; throws otherwise.
std::string run_output(const std::string& program, const std::vector<std::string>& arguments);

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

// A TCP port of 127.0.0.1 that nothing listens on just now.
std::uint16_t free_port();

class SshServer {
 public:
  // Starts sshd; running() says whether it came up.
  SshServer();
  // A host whose programs misbehave on the test's word: sshd in a mount
  // namespace of its own (root and unshare(1) needed) where the system's
  // lsof is a script that runs set_lsof's shell text (the real lsof is
  // `real_lsof()` there), and every session first runs set_login's text
  // (ForceCommand), as a login shell's start-up files would.
  struct Hostile {};
  explicit SshServer(Hostile);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  bool running() const;
  std::string path(const std::string& name) const;
  std::uint16_t port() const { return port_; }
  // The user the test runs as, whom the client configs log in as unless told.
  const std::string& own_user() const { return own_user_; }

  // The host key line as known_hosts holds it, under `host` ("127.0.0.1").
  std::string known_hosts_line(const std::string& key, const std::string& host = "127.0.0.1") const;
  // What lsof does on a hostile host: shell text ("$@" are lsof's
  // arguments); empty: the real lsof.
  void set_lsof(const std::string& behaviour) const;
  void set_login(const std::string& behaviour) const;
  std::string real_lsof() const { return path("real-lsof"); }

  // How many sessions (one a run of a script, over a shared connection or
  // not) sshd has started so far, from its log.
  int sessions_started() const;

  // The fingerprint of a generated key as ssh-keygen -l prints it: "SHA256:…".
  std::string fingerprint(const std::string& key) const;

  // A client config naming the server as host `tw-test` (reached as
  // `hostname`), logging in as `user` (the test's own when empty) with
  // identity `identity`, with its own known_hosts file `known_hosts`; the
  // path of the config file.
  std::string client_config(const std::string& name, const std::string& known_hosts,
                            const std::string& identity = "user_key", const std::string& user = "",
                            const std::string& hostname = "127.0.0.1") const;

  // A transport that reads only `config`, with shared connections in a
  // control directory of its own (a master of another config would skip
  // that config's checks).
  std::unique_ptr<SshTransport> transport(const std::string& config) const;

 private:
  void start(bool hostile);

  std::string directory_;
  std::string own_user_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> sshd_;
};

// A child running `argv` on the free pid `pid` (the kernel's next pid set
// through /proc/sys/kernel/ns_last_pid, which needs root); nothing when it
// cannot be had.
std::unique_ptr<ChildProcess> child_on_pid(pid_t pid, const std::vector<std::string>& argv);

// An ordinary user made for one test and removed with its home when the
// object goes: a login that sees only its own processes' sockets. Needs root
// and useradd; made() says whether it was. The users and sudoers rules that
// a crashed test left are removed first.
class TestUser {
 public:
  TestUser();
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  unsigned uid() const { return uid_; }

 private:
  std::string name_;
  unsigned uid_ = 0;
  bool made_ = false;
};

// A sudoers drop-in that lets one user run `commands` as root without a
// password, under a name of its own in /etc/sudoers.d/. It is checked with
// visudo -cf before it is put in place, and removed when the object goes.
// error() is empty when it is in place, else why not.
class SudoersRule {
 public:
  SudoersRule(const std::string& user, const std::vector<std::string>& commands);
  ~SudoersRule();
  SudoersRule(const SudoersRule&) = delete;
  SudoersRule& operator=(const SudoersRule&) = delete;

  const std::string& error() const { return error_; }
  // Takes the rule away before the object goes.
  void remove();

 private:
  std::string path_;
  std::string error_;
};

}  // namespace tidewatch::testing
