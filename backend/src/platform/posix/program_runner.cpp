// Child-process runner for POSIX systems: posix_spawn with its own process
// group and its standard streams on pipes; running_child.cpp watches the
// child until it ends.
#include "platform/program_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/posix/interrupted.hpp"
#include "platform/posix/running_child.hpp"

// POSIX leaves this declaration to the program; glibc makes it for us only
// under _GNU_SOURCE, and other systems not at all.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tidewatch {
namespace {

struct Pipe {
  FileDescriptor read_end;
  FileDescriptor write_end;
};

Expected<Pipe, SystemError> make_pipe() {
  int fds[2];
  // Close-on-exec, so a child started by another thread at the same moment
  // cannot inherit our write end and keep the pipe open after ours exits.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Expected<Pipe, SystemError>::failure({errno});
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }
  bool ok() const { return actions_ok_ && attributes_ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ok_ = false;
  bool attributes_ok_ = false;
};

class PosixProgramRunner final : public ProgramRunner {
 public:
  explicit PosixProgramRunner(std::vector<std::string> directories)
      : directories_(std::move(directories)) {}

  RunResult run(const std::string& program, const std::vector<std::string>& arguments,
                const OutputSink& on_output, const RunLimits& limits) override {
    if (limits.stop != nullptr && limits.stop->requested()) {
      return run_failure(RunFailure::Kind::stopped);
    }
    auto output = make_pipe();
    if (!output) return run_failure(RunFailure::Kind::system_error, output.error().code);
    auto errors = make_pipe();
    if (!errors) return run_failure(RunFailure::Kind::system_error, errors.error().code);

    if (limits.input.size() > kMaxInput) return run_failure(RunFailure::Kind::system_error, E2BIG);
    std::optional<Pipe> input;
    if (!limits.input.empty()) {
      auto made = make_pipe();
      if (!made) return run_failure(RunFailure::Kind::system_error, made.error().code);
      if (const int error = fill(made->write_end.get(), limits.input); error != 0) {
        return run_failure(RunFailure::Kind::system_error, error);
      }
      made->write_end.reset();
      input = std::move(*made);
    }

    SpawnSetup setup;
    if (!setup.ok()) return run_failure(RunFailure::Kind::system_error, ENOMEM);
    if (const int status = prepare(setup, input ? input->read_end.get() : -1,
                                   output->write_end.get(), errors->write_end.get());
        status != 0) {
      return run_failure(RunFailure::Kind::system_error, status);
    }

    // posix_spawn takes char* const[] for historical reasons; it writes nothing.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    std::transform(arguments.begin(), arguments.end(), std::back_inserter(argv),
                   [](const std::string& argument) { return const_cast<char*>(argument.c_str()); });
    argv.push_back(nullptr);

    const auto started = spawn(program, setup, argv.data());
    if (!started) return run_failure(RunFailure::Kind::system_error, started.error().code);
    RunningChild child(*started);
    input.reset();

    // Our copies of the write ends must go, or the pipes never reach their end.
    output->write_end.reset();
    errors->write_end.reset();
    return supervise(child, output->read_end, errors->read_end, on_output, limits);
  }

 private:
  // Writes the whole input into the pipe before the child exists: the input
  // is small, and a child that never reads it can then stall nothing.
  static int fill(int pipe_end, std::string_view input) {
    if (::fcntl(pipe_end, F_SETFL, O_NONBLOCK) != 0) return errno;
    while (!input.empty()) {
      const ssize_t written =
          retry_interrupted([&] { return ::write(pipe_end, input.data(), input.size()); });
      if (written < 0) return errno == EAGAIN ? E2BIG : errno;
      input.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
  }

  static int prepare(SpawnSetup& setup, int input, int output, int errors) {
    posix_spawn_file_actions_t* actions = setup.actions();
    int status = input >= 0 ? ::posix_spawn_file_actions_adddup2(actions, input, STDIN_FILENO)
                            : ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null",
                                                                 O_RDONLY, 0);
    if (status == 0) status = ::posix_spawn_file_actions_adddup2(actions, output, STDOUT_FILENO);
    if (status == 0) status = ::posix_spawn_file_actions_adddup2(actions, errors, STDERR_FILENO);
    if (status != 0) return status;

    // A group of its own, so ending the run ends what the program started too.
    // Our worker threads block every signal, and the application may ignore
    // SIGPIPE: the child starts with neither, so it ends on a closed pipe and
    // on the signals a user sends it.
    posix_spawnattr_t* attributes = setup.attributes();
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t default_actions;
    sigemptyset(&default_actions);
    for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
      sigaddset(&default_actions, signal);
    }
    status = ::posix_spawnattr_setflags(
        attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (status == 0) status = ::posix_spawnattr_setpgroup(attributes, 0);
    if (status == 0) status = ::posix_spawnattr_setsigmask(attributes, &no_signals);
    if (status == 0) status = ::posix_spawnattr_setsigdefault(attributes, &default_actions);
    return status;
  }

  // Tries each directory in turn, as execvp tries PATH: a directory that lacks
  // the program is passed over; one that has it but may not run it is
  // reported only if no later directory can.
  Expected<pid_t, SystemError> spawn(const std::string& program, SpawnSetup& setup,
                                     char* const* argv) const {
    std::vector<std::string> candidates;
    if (program.find('/') != std::string::npos) {
      candidates.push_back(program);
    } else {
      std::transform(directories_.begin(), directories_.end(), std::back_inserter(candidates),
                     [&program](const std::string& directory) {
                       std::string path = directory;
                       path += '/';
                       path += program;
                       return path;
                     });
    }
    int error = ENOENT;
    for (const std::string& candidate : candidates) {
      // A look costs microseconds; a spawn that fails to find the program
      // costs a whole child started and reaped.
      struct stat found {};
      if (::stat(candidate.c_str(), &found) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        continue;
      }
      pid_t child = 0;
      const int status = ::posix_spawn(&child, candidate.c_str(), setup.actions(),
                                       setup.attributes(), argv, environ);
      if (status == 0) return child;
      if (status == EACCES) {
        error = EACCES;
      } else if (status != ENOENT && status != ENOTDIR) {
        return Expected<pid_t, SystemError>::failure({status});
      }
    }
    return Expected<pid_t, SystemError>::failure({error});
  }

  std::vector<std::string> directories_;
};

}  // namespace

ProgramRunner& system_program_runner() {
  static PosixProgramRunner runner({"/usr/sbin", "/usr/bin", "/sbin", "/bin"});
  return runner;
}

std::unique_ptr<ProgramRunner> program_runner_searching(std::vector<std::string> directories) {
  return std::make_unique<PosixProgramRunner>(std::move(directories));
}

}  // namespace tidewatch
