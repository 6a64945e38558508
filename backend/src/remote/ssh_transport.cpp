/*
 * Runs the ssh programs through runner_ and turns what they print into results or a text for the
 * user. run_script feeds a script to ssh and judges the run in steps: did the program run, did ssh
 * itself fail, is the framing whole, did the script report a missing lsof or a refused sudo. For
 * an unknown host key, classify fetches the key and shows its fingerprint, and accept_host_key
 * fetches it again and stores it only if the fingerprint still matches. With a control directory,
 * runs share a connection per host, and connected_ remembers the hosts for close_connections.
 */
#include "remote/ssh_transport.hpp"

#include <algorithm>
#include <utility>

#include "platform/user_files.hpp"
#include "text/utf8.hpp"

namespace tidewatch {
namespace {

// Each program that only looks something up gets this long.
constexpr std::chrono::seconds kLookupTime{10};
constexpr std::size_t kLookupOutput = std::size_t{1} * 1024 * 1024;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The last line of ssh's words that is not empty, without "ssh: ": the one
// that says why, after any warnings.
std::string reason_of(std::string_view errors) {
  std::string_view last;
  std::size_t begin = 0;
  while (begin < errors.size()) {
    const std::size_t end = std::min(errors.find('\n', begin), errors.size());
    std::string_view line = errors.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) last = line;
    // After the last line this is past the end, which stops the loop even when no line feed closes
    // the text.
    begin = end + 1;
  }
  if (last.starts_with("ssh: ")) last.remove_prefix(5);
  std::string repaired;
  return shorten_utf8(valid_utf8(last, repaired), 200);
}

// The key type ssh names in "No ED25519 host key is known for ...", as
// ssh-keyscan -t spells it; empty when it names none we know.
std::string key_type_of(std::string_view errors) {
  const std::size_t known = errors.find(" host key is known for");
  if (known == std::string_view::npos) return {};
  // The nearest `No ` before the marker counts. In `No ED25519 host key is known for web` the
  // marker is at 10 and `No ` at 0, so the type is the 7 characters from 3.
  const std::size_t start = errors.rfind("No ", known);
  if (start == std::string_view::npos) return {};
  const std::string_view type = errors.substr(start + 3, known - start - 3);
  if (type == "ED25519") return "ed25519";
  if (type == "ECDSA") return "ecdsa";
  if (type == "RSA") return "rsa";
  return {};
}

// The first entry of that name wins, and a missing one looks the same as an empty one. `ssh -G`
// prints its keywords in lower case, so `key` must be lower case too.
std::string lookup(const std::vector<std::pair<std::string, std::string>>& config,
                   std::string_view key) {
  for (const auto& [name, value] : config) {
    if (name == key) return value;
  }
  return {};
}

std::string expand_home(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  const auto home = own_home_directory();
  return home ? *home + path.substr(1) : path;
}

}  // namespace

// Nothing is a usable answer here: common_options then turns connection sharing off.
std::optional<std::string> default_control_directory() {
  std::optional<std::string> path;
  if (const auto runtime = environment_value("XDG_RUNTIME_DIR")) {
    path = *runtime + "/tidewatch-ssh";
  } else if (const auto home = own_home_directory()) {
    path = *home + "/.cache/tidewatch/ssh";
  }
  if (!path) return std::nullopt;
  auto made = make_private_directory(*path);
  if (!made) return std::nullopt;
  return *made;
}

// ssh takes the first value it gets for an option and reads the command line before its files, so
// these win over the user's configuration. BatchMode makes ssh fail where it would ask for a
// password, and strict checking makes an unknown host key a failure that classify can report.
// close_connections must build its command from the same options, or it would look for another
// control socket.
std::vector<std::string> SshTransport::common_options(const SshHost& host) const {
  std::vector<std::string> options;
  if (settings_.config_file) options.insert(options.end(), {"-F", *settings_.config_file});
  options.insert(options.end(),
                 {"-o", "BatchMode=yes", "-o",
                  "ConnectTimeout=" + std::to_string(settings_.connect_timeout.count()), "-o",
                  "StrictHostKeyChecking=yes"});
  if (settings_.control_directory) {
    // ssh replaces `%C` with a hash of the connection's parameters, which gives each connection
    // its own short socket name. ControlPersist keeps the shared connection open after the command
    // that made it has ended.
    options.insert(options.end(),
                   {"-o", "ControlMaster=auto", "-o",
                    "ControlPersist=" + std::to_string(settings_.control_persist.count()), "-o",
                    "ControlPath=" + *settings_.control_directory + "/%C"});
  } else {
    // Set explicitly, because the user's own configuration may turn sharing on.
    options.insert(options.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=none"});
  }
  if (host.port) options.insert(options.end(), {"-p", std::to_string(*host.port)});
  return options;
}

Expected<RemoteOutput, RemoteFailure> SshTransport::run_script(
    const SshHost& host, std::string_view script, const std::vector<std::string>& arguments,
    const RemoteLimits& limits) {
  using Result = Expected<RemoteOutput, RemoteFailure>;
  std::vector<std::string> command = common_options(host);
  // Without a terminal (`-T`) the output bytes arrive unaltered, which the byte counts in the
  // framing rely on. `sh -s` reads the script from standard input, and the words after its `--`
  // become $1, $2 and so on. ssh joins those words with blanks and the remote shell splits them
  // again, so each argument must be one plain word.
  command.insert(command.end(), {"-T", "--", host.destination, "sh", "-s", "--"});
  command.insert(command.end(), arguments.begin(), arguments.end());
  {
    // The lock covers the list alone and is released before the run, so a slow host does not hold
    // up the others. The host is noted before ssh starts, so a run that times out or is stopped
    // still has its connection closed later.
    const std::lock_guard lock(mutex_);
    if (settings_.control_directory &&
        std::find(connected_.begin(), connected_.end(), host) == connected_.end()) {
      connected_.push_back(host);
    }
  }
  std::string output;
  // Connecting gets its own time on top of the script's: a limit of 10 seconds with a connect
  // timeout of 5 stops the run after 15, and the message names the 15.
  const auto ran = runner_.run(
      settings_.ssh, command, [&output](std::string_view piece) { output.append(piece); },
      RunLimits{.time_limit = limits.time_limit + settings_.connect_timeout,
                .output_limit = limits.output_limit,
                .stop = limits.stop,
                .input = script});
  if (!ran) {
    const RunFailure& failure = ran.error();
    // The flag in each failure says whether its text stands alone. Texts marked false are only a
    // cause, which the caller puts behind its own words.
    switch (failure.kind) {
      case RunFailure::Kind::timed_out: {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            limits.time_limit + settings_.connect_timeout);
        return Result::failure({true, host.name + " did not answer within " +
                                          std::to_string(seconds.count()) + " seconds"});
      }
      case RunFailure::Kind::output_too_large:
        return Result::failure(
            {false, "the answer was larger than " +
                        std::to_string(limits.output_limit / (std::size_t{1024} * 1024)) + " MiB"});
      case RunFailure::Kind::stopped:
        return Result::failure({false, "the scan was stopped as the application closes"});
      case RunFailure::Kind::system_error:
        return Result::failure(
            {false, "cannot run " + settings_.ssh + ": " + failure.system.describe()});
    }
  }
  if (ran->signal) {
    return Result::failure({false, "ssh was killed by signal " + std::to_string(*ran->signal)});
  }
  // 255 is ssh's own failure; the remote shell's statuses are its script's.
  if (ran->exit_status == 255) return Result::failure(classify(host, *ran));
  // A status other than 0 and 255 does not spoil a whole answer. It only helps to explain a broken
  // one, as in `the host's shell did not run the script (exit status 127: ...)`.
  auto parsed = parse_remote_output(output);
  if (!parsed) {
    std::string cause = parsed.error();
    if (ran->exit_status != 0) {
      cause += " (exit status " + std::to_string(ran->exit_status);
      if (const std::string reason = reason_of(ran->error_output); !reason.empty()) {
        cause += ": " + reason;
      }
      cause += ")";
    }
    return Result::failure({false, std::move(cause)});
  }
  // These scripts end with END as usual, so the answer parses and the condition shows only in its
  // flags.
  if (parsed->lsof_missing) return Result::failure({true, "lsof is not installed on " + host.name});
  if (parsed->sudo_refused) {
    return Result::failure({true, "sudo on " + host.name +
                                      " needs a password; allow it without one for lsof or turn "
                                      "off sudo for this host"});
  }
  return std::move(*parsed);
}

RemoteFailure SshTransport::classify(const SshHost& host, const ProgramExit& exit) {
  const std::string_view errors = exit.error_output;
  // Has to come first: ssh also ends its report of a changed key with `Host key verification
  // failed`, which the next test would take for an unknown host.
  if (contains(errors, "REMOTE HOST IDENTIFICATION HAS CHANGED") ||
      (contains(errors, "Host key for") && contains(errors, "has changed"))) {
    return {true, "The host key of " + host.name + " has changed"};
  }
  // Only the first wording names a key type. With the second, key_type_of gives an empty type and
  // ssh-keyscan asks for its default ones.
  if (contains(errors, "host key is known for") ||
      contains(errors, "Host key verification failed")) {
    // The first key of the type ssh named that ssh-keygen can read.
    for (const std::string& line : scan_keys(host, key_type_of(errors))) {
      // cppcheck-suppress useStlAlgorithm
      if (auto fingerprint = fingerprint_of(line)) {
        return {true, "Unknown host key for " + host.name + ": " + *fingerprint};
      }
    }
    // Reached when no key could be fetched or read, for instance because ssh-keyscan connects
    // directly and the host answers only through a jump host.
    return {true, "Cannot reach " + host.name + ": " + reason_of(errors)};
  }
  if (contains(errors, "Permission denied")) {
    return {true, "Authentication to " + host.name +
                      " was refused (Tidewatch uses your SSH keys and agent only)"};
  }
  // Here ssh itself gave up on connecting, so the text names the connect timeout alone and not the
  // sum run_script uses.
  if (contains(errors, "timed out")) {
    return {true, host.name + " did not answer within " +
                      std::to_string(settings_.connect_timeout.count()) + " seconds"};
  }
  std::string reason = reason_of(errors);
  if (reason.empty()) reason = "ssh failed without saying why";
  return {true, "Cannot reach " + host.name + ": " + reason};
}

// `ssh -G` prints the configuration that would apply to the host without connecting. It gets the
// same file and port as a real run, so that both resolve alike.
std::optional<std::vector<std::pair<std::string, std::string>>> SshTransport::resolved_config(
    const SshHost& host) {
  std::vector<std::string> command;
  if (settings_.config_file) command.insert(command.end(), {"-F", *settings_.config_file});
  if (host.port) command.insert(command.end(), {"-p", std::to_string(*host.port)});
  command.insert(command.end(), {"-G", "--", host.destination});
  std::string output;
  const auto ran = runner_.run(
      settings_.ssh, command, [&output](std::string_view piece) { output.append(piece); },
      RunLimits{
          .time_limit = kLookupTime, .output_limit = kLookupOutput, .stop = nullptr, .input = {}});
  if (!ran || ran->signal || ran->exit_status != 0) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> config;
  std::string_view rest(output);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // Only the first blank divides, because a value may hold more: `userknownhostsfile a b` keeps
    // `a b`. Keywords may repeat, so the result is a list of pairs.
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    config.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return config;
}

// ssh-keyscan does not read ssh's configuration, so the real host name and port are resolved
// first; otherwise a Host alias would be looked up as a network name. An empty result stands for a
// failed lookup as well as for no keys.
std::vector<std::string> SshTransport::scan_keys(const SshHost& host, std::string_view type,
                                                 bool hashed) {
  const auto config = resolved_config(host);
  if (!config) return {};
  const std::string hostname = lookup(*config, "hostname");
  const std::string port = lookup(*config, "port");
  // This name comes from the configuration and has not passed parse_ssh_host, so a leading dash is
  // refused here again.
  if (hostname.empty() || hostname.starts_with('-')) return {};
  std::vector<std::string> command{"-T", std::to_string(settings_.connect_timeout.count()), "-p",
                                   port.empty() ? "22" : port};
  if (!type.empty()) command.insert(command.end(), {"-t", std::string(type)});
  // Hashing changes only the host field of each line. The key stays the same, and so does its
  // fingerprint.
  if (hashed) command.emplace_back("-H");
  command.insert(command.end(), {"--", hostname});
  std::string output;
  const auto ran = runner_.run(
      settings_.keyscan, command, [&output](std::string_view piece) { output.append(piece); },
      RunLimits{.time_limit = kLookupTime + settings_.connect_timeout,
                .output_limit = kLookupOutput,
                .stop = nullptr,
                .input = {}});
  std::vector<std::string> lines;
  // The exit status is not looked at, so key lines printed before ssh-keyscan failed still count.
  if (!ran) return lines;
  std::string_view rest(output);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.empty() && !line.starts_with('#')) lines.emplace_back(line);
  }
  return lines;
}

std::optional<std::string> SshTransport::fingerprint_of(const std::string& key_line) {
  std::string output;
  const std::string input = key_line + "\n";
  const auto ran = runner_.run(
      settings_.keygen, {"-l", "-f", "-"},
      [&output](std::string_view piece) { output.append(piece); },
      RunLimits{.time_limit = kLookupTime,
                .output_limit = kLookupOutput,
                .stop = nullptr,
                .input = input});
  if (!ran || ran->signal || ran->exit_status != 0) return std::nullopt;
  // "256 SHA256:… [127.0.0.1]:2222 (ED25519)"
  const std::size_t begin = output.find(' ');
  if (begin == std::string::npos) return std::nullopt;
  // For `256 SHA256:ab web` begin is 3 and end is 13, which leaves the 9 characters `SHA256:ab`.
  // If nothing follows the fingerprint, end is npos and substr stops at the end of the text.
  const std::size_t end = output.find_first_of(" \n", begin + 1);
  std::string fingerprint = output.substr(begin + 1, end - begin - 1);
  if (!fingerprint.starts_with("SHA256:")) return std::nullopt;
  return fingerprint;
}

// Nothing returned means the key was stored. The caller hands in only a fingerprint, so the key
// itself is fetched anew and must match it.
std::optional<std::string> SshTransport::accept_host_key(const SshHost& host,
                                                         std::string_view fingerprint) {
  const auto config = resolved_config(host);
  if (!config) return "Cannot reach " + host.name + ": ssh cannot read its configuration";
  const std::string alias = lookup(*config, "hostkeyalias");
  // With an alias the host field is replaced by the alias in plain text (`web ssh-ed25519 ...`
  // becomes `prod ssh-ed25519 ...` for alias `prod`), so a hashed field would be thrown away.
  const bool hashed = lookup(*config, "hashknownhosts") == "yes" && alias.empty();
  std::string files = lookup(*config, "userknownhostsfile");
  // The option may name several files separated by blanks; the first one is written to.
  const std::string known_hosts = expand_home(files.substr(0, files.find(' ')));
  // A `%` token would be taken literally as part of the file name, so such a path is refused.
  if (known_hosts.empty() || known_hosts == "none" || known_hosts.find('%') != std::string::npos) {
    return "Cannot store the host key of " + host.name + ": no known hosts file to write to";
  }
  for (const std::string& line : scan_keys(host, "", hashed)) {
    // A key that ssh-keygen cannot read has no fingerprint, which never equals the given one, and
    // is passed over.
    if (fingerprint_of(line) != fingerprint) continue;
    // The key the user saw, under the name ssh will look it up by.
    std::string entry = alias.empty() ? line : alias + line.substr(line.find(' '));
    auto existing = read_file_text(known_hosts);
    // Without this line feed the new entry would run on from an unfinished last line, and neither
    // entry could be read.
    if (existing && !existing->empty() && existing->back() != '\n') entry.insert(0, "\n");
    entry += '\n';
    if (const auto failed = append_to_file(known_hosts, entry)) {
      return "Cannot store the host key of " + host.name + ": " + failed->describe();
    }
    return std::nullopt;
  }
  return "The host key of " + host.name + " changed while you were deciding; nothing was stored";
}

void SshTransport::close_connections() {
  std::vector<SshHost> hosts;
  {
    const std::lock_guard lock(mutex_);
    // Taking the list empties it, so a second call closes nothing twice, and the lock is not held
    // while ssh runs.
    hosts = std::exchange(connected_, {});
  }
  for (const SshHost& host : hosts) {
    std::vector<std::string> command = common_options(host);
    // `-O exit` asks the process that holds the shared connection to end. It may have gone already
    // when its persist time ran out, so the result is ignored.
    command.insert(command.end(), {"-O", "exit", "--", host.destination});
    (void)runner_.run(
        settings_.ssh, command, [](std::string_view) {},
        RunLimits{.time_limit = std::chrono::seconds(5),
                  .output_limit = 4096,
                  .stop = nullptr,
                  .input = {}});
  }
}

SshTransport& system_ssh_transport() {
  // A local static is built once, on the first call, even when threads race for it. The
  // environment is read and the control directory made at that moment, so later changes to the
  // environment have no effect here.
  static SshTransport transport(system_program_runner(), [] {
    SshSettings settings;
    settings.config_file = environment_value("TIDEWATCH_TEST_SSH_CONFIG");
    settings.home = environment_value("TIDEWATCH_TEST_SSH_HOME");
    settings.control_directory = default_control_directory();
    return settings;
  }());
  return transport;
}

}  // namespace tidewatch
