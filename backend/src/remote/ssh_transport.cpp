#include "remote/ssh_transport.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <random>
#include <thread>
#include <utility>

#include "platform/user_files.hpp"
#include "text/fields.hpp"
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
    begin = end + 1;
  }
  if (last.starts_with("ssh: ")) last.remove_prefix(5);
  return remote_words(last, 200);
}

// ssh's words when it never reached the host: no name, no route, no
// answer, nothing listening. Anything else happened after the host
// answered, and is not "Cannot reach".
bool never_reached(std::string_view errors) {
  for (const std::string_view words :
       {"Could not resolve hostname", "Name or service not known",
        "Temporary failure in name resolution", "Connection refused", "No route to host",
        "Network is unreachable", "Host is down", "Address family not supported"}) {
    // cppcheck-suppress useStlAlgorithm
    if (contains(errors, words)) return true;
  }
  return false;
}

// The host's sshd refused one more session on the shared connection
// (MaxSessions), or the shared connection another run had just started was
// not ready for this one: nothing ran, and asking again is safe.
bool session_refused(std::string_view errors) {
  return contains(errors, "Session open refused") ||
         contains(errors, "Failed to connect to new control master") ||
         contains(errors, "mux_client_request_session: session request failed");
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && !line.starts_with('#')) lines.emplace_back(line);
  }
  return lines;
}

// A known_hosts line's fields: names, type, key (a marker such as
// @cert-authority first makes it no plain key).
std::array<std::string_view, 3> key_fields(std::string_view line) {
  std::array<std::string_view, 3> fields;
  split_fields(line, fields, FieldSpaces::blank);
  return fields;
}

// A private directory of its own for a file that must not be the user's
// own known_hosts, removed with the object.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tidewatch-key-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

std::vector<std::string> SshTransport::common_options(const SshHost& host) const {
  std::vector<std::string> options;
  if (settings_.config_file) options.insert(options.end(), {"-F", *settings_.config_file});
  options.insert(options.end(),
                 {"-o", "BatchMode=yes", "-o",
                  "ConnectTimeout=" + std::to_string(settings_.connect_timeout.count()), "-o",
                  "StrictHostKeyChecking=yes"});
  if (settings_.control_directory) {
    options.insert(options.end(),
                   {"-o", "ControlMaster=auto", "-o",
                    "ControlPersist=" + std::to_string(settings_.control_persist.count()), "-o",
                    "ControlPath=" + *settings_.control_directory + "/%C"});
  } else {
    options.insert(options.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=none"});
  }
  if (host.port) options.insert(options.end(), {"-p", std::to_string(*host.port)});
  return options;
}

SshTransport::SshTransport(ProgramRunner& runner, SshSettings settings)
    : runner_(runner), settings_(std::move(settings)) {
  if (settings_.control_directory) users_.emplace(*settings_.control_directory + "/users.lock");
}

bool SshTransport::master_runs(const SshHost& host) {
  std::vector<std::string> command = common_options(host);
  command.insert(command.end(), {"-O", "check", "--", host.destination});
  const auto ran = runner_.run(
      settings_.ssh, command, [](std::string_view) {},
      RunLimits{.time_limit = std::chrono::seconds(5),
                .output_limit = 4096,
                .stop = nullptr,
                .input = {}});
  return ran && !ran->signal && ran->exit_status == 0;
}

void SshTransport::note_host(const SshHost& host) {
  if (!settings_.control_directory) return;
  users_->join();
  {
    const std::lock_guard lock(mutex_);
    if (std::find(noted_.begin(), noted_.end(), host) != noted_.end()) return;
    noted_.push_back(host);
  }
  // A shared connection that runs already is another process's (or an
  // earlier one's, left to ControlPersist): never this one's to close.
  if (master_runs(host)) return;
  const std::lock_guard lock(mutex_);
  started_.push_back(host);
}

Expected<RemoteOutput, RemoteFailure> SshTransport::run_script(
    const SshHost& host, std::string_view script, const std::vector<std::string>& arguments,
    const RemoteLimits& limits) {
  using Result = Expected<RemoteOutput, RemoteFailure>;
  std::vector<std::string> command = common_options(host);
  command.insert(command.end(), {"-T", "--", host.destination, "sh", "-s", "--"});
  command.insert(command.end(), arguments.begin(), arguments.end());
  note_host(host);
  const auto whole_time = limits.time_limit + settings_.connect_timeout;
  const auto deadline = std::chrono::steady_clock::now() + whole_time;
  std::minstd_rand random(std::random_device{}());
  auto wait = settings_.session_retry_wait;
  for (;;) {
    std::string output;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto ran = runner_.run(
        settings_.ssh, command, [&output](std::string_view piece) { output.append(piece); },
        RunLimits{.time_limit = std::max(left, std::chrono::milliseconds(1)),
                  .output_limit = limits.output_limit,
                  .stop = limits.stop,
                  .input = script});
    if (!ran) {
      const RunFailure& failure = ran.error();
      switch (failure.kind) {
        case RunFailure::Kind::timed_out: {
          const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(whole_time);
          return Result::failure({true, host.name + " did not answer within " +
                                            std::to_string(seconds.count()) + " seconds"});
        }
        case RunFailure::Kind::output_too_large:
          return Result::failure(
              {false, "the answer was larger than " +
                          std::to_string(limits.output_limit / (std::size_t{1024} * 1024)) +
                          " MiB"});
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
    if (ran->exit_status == 255 && session_refused(ran->error_output)) {
      const auto pause = wait / 2 + std::chrono::milliseconds(random() % (wait.count() + 1));
      if (std::chrono::steady_clock::now() + pause + std::chrono::milliseconds(200) < deadline) {
        if (limits.stop == nullptr) {
          std::this_thread::sleep_for(pause);
        } else if (limits.stop->wait_for(pause)) {
          return Result::failure({false, "the scan was stopped as the application closes"});
        }
        wait = std::min(wait * 2, std::chrono::milliseconds(1000));
        continue;
      }
    }
    if (ran->exit_status == 255) return Result::failure(classify(host, *ran));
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
    return std::move(*parsed);
  }
}

RemoteFailure SshTransport::classify(const SshHost& host, const ProgramExit& exit) {
  const std::string_view errors = exit.error_output;
  const std::string reason = reason_of(errors);
  if (contains(errors, "REMOTE HOST IDENTIFICATION HAS CHANGED") ||
      (contains(errors, "Host key for") && contains(errors, "has changed"))) {
    return {true, "The host key of " + host.name + " has changed"};
  }
  if (contains(errors, "host key is known for") ||
      contains(errors, "Host key verification failed")) {
    // The key ssh itself is offered on its way to the host.
    auto offered = offered_keys(host);
    if (!offered) return {true, "Cannot reach " + host.name + ": " + offered.error()};
    for (const std::string& line : *offered) {
      // cppcheck-suppress useStlAlgorithm
      if (auto fingerprint = fingerprint_of(line)) {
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
    return {true, host.name + " did not answer within " +
                      std::to_string(settings_.connect_timeout.count()) + " seconds"};
  }
  if (never_reached(errors)) return {true, "Cannot reach " + host.name + ": " + reason};
  if (session_refused(errors)) {
    return {true, host.name + " refused another SSH session: " + reason};
  }
  if (reason.empty()) return {true, "SSH to " + host.name + " ended without saying why"};
  return {true, "SSH to " + host.name + " failed: " + reason};
}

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
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    config.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  return config;
}

Expected<std::vector<std::string>, std::string> SshTransport::offered_keys(const SshHost& host) {
  using Result = Expected<std::vector<std::string>, std::string>;
  const ScratchDirectory scratch;
  if (scratch.path().empty()) return Result::failure("cannot make a temporary directory");
  const std::string known = scratch.path() + "/known_hosts";
  if (append_to_file(known, "")) return Result::failure("cannot make a temporary file");
  // ssh's own way to the host (its ProxyCommand or ProxyJump, its
  // HostKeyAlias), with an empty known hosts file of its own that it may
  // add to: the key it is offered lands there. No login: no method but
  // "none", which a server that asks for keys refuses, and nothing to run.
  std::vector<std::string> command;
  if (settings_.config_file) command.insert(command.end(), {"-F", *settings_.config_file});
  command.insert(command.end(),
                 {"-o", "BatchMode=yes",
                  "-o", "ConnectTimeout=" + std::to_string(settings_.connect_timeout.count()),
                  "-o", "StrictHostKeyChecking=accept-new",
                  "-o", "UserKnownHostsFile=" + known,
                  "-o", "GlobalKnownHostsFile=/dev/null",
                  "-o", "HashKnownHosts=no",
                  "-o", "CheckHostIP=no",
                  "-o", "UpdateHostKeys=no",
                  "-o", "PreferredAuthentications=none",
                  "-o", "ControlMaster=no",
                  "-o", "ControlPath=none",
                  "-o", "ClearAllForwardings=yes",
                  "-o", "ForwardAgent=no",
                  "-o", "ForwardX11=no",
                  "-o", "PermitLocalCommand=no",
                  "-o", "RemoteCommand=none",
                  "-N", "-T"});
  if (host.port) command.insert(command.end(), {"-p", std::to_string(*host.port)});
  command.insert(command.end(), {"--", host.destination});
  const auto ran = runner_.run(
      settings_.ssh, command, [](std::string_view) {},
      RunLimits{.time_limit = kLookupTime + settings_.connect_timeout,
                .output_limit = kLookupOutput,
                .stop = nullptr,
                .input = {}});
  auto text = read_file_text(known);
  std::vector<std::string> lines = text ? lines_of(*text) : std::vector<std::string>{};
  if (!lines.empty()) return lines;
  if (!ran) return Result::failure("ssh did not answer in time");
  std::string reason = reason_of(ran->error_output);
  if (reason.empty()) reason = "ssh gave no reason";
  return Result::failure(std::move(reason));
}

std::vector<std::string> SshTransport::stored_keys(
    const std::vector<std::pair<std::string, std::string>>& config, const std::string& name) {
  std::vector<std::string> stored;
  for (const char* option : {"userknownhostsfile", "globalknownhostsfile"}) {
    const std::string listed = lookup(config, option);
    std::string_view files = listed;
    while (!files.empty()) {
      const std::size_t end = std::min(files.find(' '), files.size());
      const std::string file = expand_home(std::string(files.substr(0, end)));
      files.remove_prefix(std::min(end + 1, files.size()));
      if (file.empty() || file == "none" || file.find('%') != std::string::npos) continue;
      std::string output;
      // ssh-keygen -F finds hashed names too.
      const auto ran = runner_.run(
          settings_.keygen, {"-F", name, "-f", file},
          [&output](std::string_view piece) { output.append(piece); },
          RunLimits{.time_limit = kLookupTime,
                    .output_limit = kLookupOutput,
                    .stop = nullptr,
                    .input = {}});
      if (!ran || ran->signal || ran->exit_status != 0) continue;
      // cppcheck-suppress useStlAlgorithm
      for (std::string& line : lines_of(output)) stored.push_back(std::move(line));
    }
  }
  return stored;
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
  const std::size_t end = output.find_first_of(" \n", begin + 1);
  std::string fingerprint = output.substr(begin + 1, end - begin - 1);
  if (!fingerprint.starts_with("SHA256:")) return std::nullopt;
  return fingerprint;
}

std::optional<std::string> SshTransport::hashed_line(const std::string& key_line) {
  const ScratchDirectory scratch;
  if (scratch.path().empty()) return std::nullopt;
  const std::string file = scratch.path() + "/known_hosts";
  if (append_to_file(file, key_line + "\n")) return std::nullopt;
  const auto ran = runner_.run(
      settings_.keygen, {"-H", "-f", file}, [](std::string_view) {},
      RunLimits{
          .time_limit = kLookupTime, .output_limit = kLookupOutput, .stop = nullptr, .input = {}});
  if (!ran || ran->signal || ran->exit_status != 0) return std::nullopt;
  auto text = read_file_text(file);
  if (!text) return std::nullopt;
  auto lines = lines_of(*text);
  if (lines.size() != 1) return std::nullopt;
  return std::move(lines.front());
}

std::optional<std::string> SshTransport::accept_host_key(const SshHost& host,
                                                         std::string_view fingerprint) {
  const auto config = resolved_config(host);
  if (!config) return "Cannot reach " + host.name + ": ssh cannot read its configuration";
  std::string files = lookup(*config, "userknownhostsfile");
  const std::string known_hosts = expand_home(files.substr(0, files.find(' ')));
  if (known_hosts.empty() || known_hosts == "none" || known_hosts.find('%') != std::string::npos) {
    return "Cannot store the host key of " + host.name + ": no known hosts file to write to";
  }
  const auto offered = offered_keys(host);
  if (!offered) return "Cannot reach " + host.name + ": " + offered.error();
  const auto chosen = std::find_if(offered->begin(), offered->end(), [&](const std::string& line) {
    return fingerprint_of(line) == fingerprint;
  });
  if (chosen == offered->end()) {
    return "The host key of " + host.name + " changed while you were deciding; nothing was stored";
  }
  // The line names the host as ssh looks it up (HostKeyAlias, [host]:port).
  const auto [names, type, key] = key_fields(*chosen);
  for (const std::string& line : stored_keys(*config, std::string(names))) {
    const auto [stored_names, stored_type, stored_key] = key_fields(line);
    if (stored_names.starts_with('@') || stored_type != type) continue;
    // Stored already: nothing to add, and no second line.
    if (stored_key == key) return std::nullopt;
    // ssh refuses the host with this other key, and so does this: that is
    // the user's to resolve, not a button's.
    return "The host key of " + host.name + " has changed";
  }
  std::string entry = *chosen;
  if (lookup(*config, "hashknownhosts") == "yes") {
    const auto hashed = hashed_line(entry);
    if (!hashed) return "Cannot store the host key of " + host.name + ": ssh-keygen -H failed";
    entry = *hashed;
  }
  auto existing = read_file_text(known_hosts);
  if (existing && !existing->empty() && existing->back() != '\n') entry.insert(0, "\n");
  entry += '\n';
  if (const auto failed = append_to_file(known_hosts, entry)) {
    return "Cannot store the host key of " + host.name + ": " + failed->describe();
  }
  return std::nullopt;
}

void SshTransport::close_connections() {
  if (!settings_.control_directory) return;
  std::vector<SshHost> hosts;
  {
    const std::lock_guard lock(mutex_);
    hosts = std::exchange(started_, {});
    noted_.clear();
  }
  // Another Tidewatch process may be using them, or about to: a connection
  // closed under it ends its run. Left to ControlPersist then.
  if (!hosts.empty() && users_->alone()) {
    for (const SshHost& host : hosts) {
      std::vector<std::string> command = common_options(host);
      command.insert(command.end(), {"-O", "exit", "--", host.destination});
      (void)runner_.run(
          settings_.ssh, command, [](std::string_view) {},
          RunLimits{.time_limit = std::chrono::seconds(5),
                    .output_limit = 4096,
                    .stop = nullptr,
                    .input = {}});
    }
  }
  users_->leave();
}

SshTransport& system_ssh_transport() {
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
