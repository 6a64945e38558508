/*
 * Turns what ssh wrote on its error output into the failure text the page shows. It looks for
 * fixed English phrases, so other wording ends in the general "failed" text. ssh_failure tries the
 * causes in a fixed order and the first match wins; every failure it returns is marked as a
 * connection failure, so callers add no prefix of their own.
 */
#include "remote/ssh_failures.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace tidewatch {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// A warning line, then "ssh: Connection refused", then a blank line gives "Connection refused": a
// line that is empty once stripped leaves the last one found in place.
std::string ssh_reason(std::string_view errors) {
  std::string_view last;
  std::size_t begin = 0;
  while (begin < errors.size()) {
    const std::size_t end = std::min(errors.find('\n', begin), errors.size());
    std::string_view line = errors.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) last = line;
    begin = end + 1;
  }
  if (last.starts_with("ssh: ")) last.remove_prefix(5);
  return remote_words(last, 200);
}

bool ssh_never_reached(std::string_view errors) {
  for (const std::string_view words :
       {"Could not resolve hostname", "Name or service not known",
        "Temporary failure in name resolution", "Connection refused", "No route to host",
        "Network is unreachable", "Host is down", "Address family not supported"}) {
    // cppcheck-suppress useStlAlgorithm
    if (contains(errors, words)) return true;
  }
  return false;
}

// SshTransport::run_script tries again on these phrases, so one that could also appear after the
// script had started would make it run twice.
bool ssh_session_refused(std::string_view errors) {
  return contains(errors, "Session open refused") ||
         contains(errors, "Failed to connect to new control master") ||
         contains(errors, "mux_client_request_session: session request failed");
}

RemoteFailure ssh_failure(HostKeys& keys, const SshHost& host, const ProgramExit& exit,
                          std::chrono::seconds connect_timeout) {
  const std::string_view errors = exit.error_output;
  const std::string reason = ssh_reason(errors);
  // Must come before the next test: for a changed key ssh also writes "Host key verification
  // failed", which would present the host as merely unknown and show its new key's fingerprint.
  if (contains(errors, "REMOTE HOST IDENTIFICATION HAS CHANGED") ||
      (contains(errors, "Host key for") && contains(errors, "has changed"))) {
    return {true, "The host key of " + host.name + " has changed"};
  }
  if (contains(errors, "host key is known for") ||
      contains(errors, "Host key verification failed")) {
    // The key ssh itself is offered on its way to the host.
    auto offered = keys.offered_keys(host);
    if (!offered) return {true, "Cannot reach " + host.name + ": " + offered.error()};
    // The first line that yields a fingerprint is named; lines that yield none are passed over.
    for (const std::string& line : *offered) {
      // cppcheck-suppress useStlAlgorithm
      if (auto fingerprint = keys.fingerprint_of(line)) {
        return {true, "Unknown host key for " + host.name + ": " + *fingerprint};
      }
    }
    return {true, "Cannot reach " + host.name + ": " + reason};
  }
  if (contains(errors, "Permission denied")) {
    return {true, "Authentication to " + host.name +
                      " was refused (Tidewatch uses your SSH keys and agent only)"};
  }
  if (contains(errors, "timed out")) {
    return {true, host.name + " did not answer within " + std::to_string(connect_timeout.count()) +
                      " seconds"};
  }
  if (ssh_never_reached(errors)) return {true, "Cannot reach " + host.name + ": " + reason};
  if (ssh_session_refused(errors)) {
    return {true, host.name + " refused another SSH session: " + reason};
  }
  if (reason.empty()) return {true, "SSH to " + host.name + " ended without saying why"};
  return {true, "SSH to " + host.name + " failed: " + reason};
}

}  // namespace tidewatch
