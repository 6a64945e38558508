/*
 * Runs scripts on other hosts by starting the ssh program, feeding it the script as input and
 * parsing what comes back. When a control directory is set, runs to one host share a connection
 * that ssh keeps open. note_host records, before the first run, whether this process is about to
 * start that connection; close_connections later closes only those, and only when no other process
 * uses the directory. mutex_ guards the noted_ and started_ lists and is released while ssh runs.
 */
#include "remote/ssh_transport.hpp"

#include <algorithm>
#include <random>
#include <thread>
#include <utility>

#include "platform/user_files.hpp"
#include "remote/host_keys.hpp"
#include "remote/ssh_failures.hpp"

namespace tidewatch {

// The home directory is used only when XDG_RUNTIME_DIR gives no value. Without a result,
// common_options turns connection sharing off.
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

// Shared by the script run and the -O check and -O exit commands, which must arrive at the same
// ControlPath to find the same connection. BatchMode keeps ssh from prompting, and
// StrictHostKeyChecking=yes makes an unknown key fail, which ssh_failure then explains.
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
    // The host is noted before the check, so that of several runs at once just one makes it. The
    // lock ends with this block because the check may take five seconds.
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
  // The first -- keeps the destination from being read as an option, the second ends sh's own
  // options. ssh joins the words after the destination with spaces for the remote shell, so the
  // arguments must hold no blanks or shell characters.
  command.insert(command.end(), {"-T", "--", host.destination, "sh", "-s", "--"});
  command.insert(command.end(), arguments.begin(), arguments.end());
  // Must precede the run: afterwards this process's own connection would look like one that was
  // already there, and would never be closed.
  note_host(host);
  // One deadline covers all tries and the pauses between them: a limit of 30 s and a connect
  // timeout of 10 s allow 40 s in all.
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
    if (ran->exit_status == 255 && ssh_session_refused(ran->error_output)) {
      // With wait at 100 ms the pause is 50 ms plus a random 0 to 100 ms, so that runs refused
      // together do not all come back together; wait then doubles, up to 1000 ms.
      const auto pause = wait / 2 + std::chrono::milliseconds(random() % (wait.count() + 1));
      // Without room for the pause and 200 ms more, the refusal falls through and is reported as
      // ssh's own failure.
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
    if (ran->exit_status == 255) {
      HostKeys keys(runner_, settings_);
      return Result::failure(ssh_failure(keys, host, *ran, settings_.connect_timeout));
    }
    // The framing decides, not the status: an answer that parses is returned even after a non-zero
    // exit. One that does not gets the status and ssh's last words added, as in "(exit status 127:
    // sh: not found)".
    auto parsed = parse_remote_output(output);
    if (!parsed) {
      std::string cause = parsed.error();
      if (ran->exit_status != 0) {
        cause += " (exit status " + std::to_string(ran->exit_status);
        if (const std::string reason = ssh_reason(ran->error_output); !reason.empty()) {
          cause += ": " + reason;
        }
        cause += ")";
      }
      return Result::failure({false, std::move(cause)});
    }
    return std::move(*parsed);
  }
}

std::optional<std::string> SshTransport::accept_host_key(const SshHost& host,
                                                         std::string_view fingerprint) {
  return HostKeys(runner_, settings_).accept(host, fingerprint);
}

void SshTransport::close_connections() {
  if (!settings_.control_directory) return;
  std::vector<SshHost> hosts;
  {
    // The list is emptied under the lock and worked on outside it, as each exit command may take
    // five seconds. With noted_ cleared, a later run checks its host anew.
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
  // Comes last, so that this process still counts as a user while it closes connections.
  users_->leave();
}

SshTransport& system_ssh_transport() {
  // Built on the first call, which is when the environment is read; later calls return the same
  // object.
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
