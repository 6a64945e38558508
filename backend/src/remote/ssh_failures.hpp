#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/program_runner.hpp"
#include "remote/host_keys.hpp"
#include "remote/ssh_host.hpp"
#include "remote/ssh_transport.hpp"

namespace tidewatch {

// The last line of ssh's words that is not empty, without "ssh: ": the one
// that says why, after any warnings.
std::string ssh_reason(std::string_view errors);

// ssh's words when it never reached the host: no name, no route, no
// answer, nothing listening. Anything else happened after the host
// answered, and is not "Cannot reach".
bool ssh_never_reached(std::string_view errors);

// The host's sshd refused one more session on the shared connection
// (MaxSessions), or the shared connection another run had just started was
// not ready for this one: nothing ran, and asking again is safe.
bool ssh_session_refused(std::string_view errors);

// The text the page shows for ssh's own failure (exit status 255): the
// host key, the login, reaching the host. An unknown host key is named by
// the fingerprint of the key the host offers now, which `keys` fetches.
RemoteFailure ssh_failure(HostKeys& keys, const SshHost& host, const ProgramExit& exit,
                          std::chrono::seconds connect_timeout);

}  // namespace tidewatch
