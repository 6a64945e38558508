#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "platform/program_runner.hpp"
#include "remote/ssh_host.hpp"
#include "remote/ssh_transport.hpp"

namespace tidewatch {

// The host keys a host offers and the user's known hosts files hold, found
// through the system's ssh and ssh-keygen as ssh itself finds them, so that
// what is stored is what ssh later checks.
class HostKeys {
 public:
  HostKeys(ProgramRunner& runner, const SshSettings& settings);

  // What SshTransport::accept_host_key does.
  std::optional<std::string> accept(const SshHost& host, std::string_view fingerprint);
  // The key the host offers, as ssh itself would write it to known_hosts
  // (under the name ssh looks it up by, not hashed), through ssh's own way
  // to the host, without logging in; else why not, printable.
  Expected<std::vector<std::string>, std::string> offered_keys(const SshHost& host);
  // "SHA256:…" of a known_hosts line, as ssh-keygen -l writes it.
  std::optional<std::string> fingerprint_of(const std::string& key_line);

 private:
  // ssh -G's view of the host: hostname, port, known hosts files, ...
  std::optional<std::vector<std::pair<std::string, std::string>>> resolved_config(
      const SshHost& host);
  // The lines of the known hosts files that ssh -G names for the host that
  // hold keys for `name`.
  std::vector<std::string> stored_keys(
      const std::vector<std::pair<std::string, std::string>>& config, const std::string& name);
  std::optional<std::string> hashed_line(const std::string& key_line);

  ProgramRunner& runner_;
  const SshSettings& settings_;
};

}  // namespace tidewatch
