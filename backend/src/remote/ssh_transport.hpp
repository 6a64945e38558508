#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "platform/program_runner.hpp"
#include "platform/stop_signal.hpp"
#include "remote/connection_users.hpp"
#include "remote/remote_output.hpp"
#include "remote/ssh_host.hpp"

namespace tidewatch {

// Where ssh and its helpers are, and how it is told to behave.
struct SshSettings {
  // The system's own, never one found on PATH.
  std::string ssh = "/usr/bin/ssh";
  std::string keygen = "/usr/bin/ssh-keygen";
  // A config file in place of the user's (`ssh -F`): for tests only, so that
  // they never read or change the user's own ~/.ssh.
  std::optional<std::string> config_file;
  // The private directory of the shared connections' sockets; nothing: no
  // shared connection, a login per run.
  std::optional<std::string> control_directory;
  // How long to wait before asking again for a session the host refused
  // (its sshd's MaxSessions: other runs hold the rest), doubled each time up
  // to a second, with a random part so that refused runs do not come back
  // together.
  std::chrono::milliseconds session_retry_wait{50};
  // How long a shared connection outlives its last run (ControlPersist): a
  // refresh every few seconds keeps it. Tests set less, so that a master
  // of a test that crashed before its `ssh -O exit` goes soon after.
  std::chrono::seconds control_persist{60};
  std::chrono::seconds connect_timeout{10};
  // The home whose ~/.ssh/config names the hosts to offer; nothing: the one
  // the password database gives the user, as ssh reads. Tests set their own.
  std::optional<std::string> home;
};

// The control directory the user's session offers: $XDG_RUNTIME_DIR/tidewatch-ssh,
// else ~/.cache/tidewatch/ssh (home from the password database), made 0700
// and checked to be the user's own; nothing when neither can be.
std::optional<std::string> default_control_directory();

// One run of a remote script.
struct RemoteLimits {
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
  std::size_t output_limit = std::size_t{256} * 1024 * 1024;
  const StopSignal* stop = nullptr;
};

// Why a remote run gave no answer. `connection`: the whole text the page
// shows (the host key, the login, reaching the host); otherwise `text` is
// the cause, which the caller puts after its own words ("Failed to scan
// ports on H: "). Words of ssh or the host are printable (text/printable).
struct RemoteFailure {
  bool connection = false;
  std::string text;
};

// Runs the fixed scripts on other machines through the system's ssh:
// non-interactive (keys and agent only), strict about host keys, one shared
// connection per host. The host goes after `--` as one argument; the
// script goes on standard input to `sh -s`.
class SshTransport {
 public:
  SshTransport(ProgramRunner& runner, SshSettings settings);

  // Runs `script` with `arguments` (words the caller checked) on the host
  // and reads its framed answer.
  Expected<RemoteOutput, RemoteFailure> run_script(const SshHost& host, std::string_view script,
                                                   const std::vector<std::string>& arguments,
                                                   const RemoteLimits& limits);

  // Stores in the user's known_hosts the host key the host offers now whose
  // fingerprint is `fingerprint` (as ssh-keygen -l writes it: "SHA256:…"),
  // fetched the way ssh reaches the host (its ProxyCommand or ProxyJump).
  // Fails with the text the page shows when the host cannot be reached, no
  // key it offers has that fingerprint, or a known hosts file already holds
  // another key of that type for it; a key already stored is not added again.
  std::optional<std::string> accept_host_key(const SshHost& host, std::string_view fingerprint);

  // Ends the shared connections this transport started (ssh -O exit) when
  // no other Tidewatch process uses the control directory; otherwise leaves
  // them to ControlPersist.
  void close_connections();

  const SshSettings& settings() const { return settings_; }

 private:
  std::vector<std::string> common_options(const SshHost& host) const;
  // Whether a shared connection to the host runs now (ssh -O check).
  bool master_runs(const SshHost& host);
  // Notes the host's first run since the last close: whether this transport
  // is about to start its shared connection.
  void note_host(const SshHost& host);

  ProgramRunner& runner_;
  SshSettings settings_;
  std::optional<ConnectionUsers> users_;
  std::mutex mutex_;
  std::vector<SshHost> noted_;    // hosts run since the last close
  std::vector<SshHost> started_;  // whose shared connections this transport started
};

// The transport of this program: the system's ssh, the user's own files.
// Tests set TIDEWATCH_TEST_SSH_CONFIG to a config file (ssh -F) and
// TIDEWATCH_TEST_SSH_HOME to a home of their own, so that they never read or
// change the user's ~/.ssh.
SshTransport& system_ssh_transport();

}  // namespace tidewatch
