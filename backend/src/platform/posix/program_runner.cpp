// Child-process runner for POSIX systems: posix_spawn with its own process
// group, pipes and poll; on Linux (5.3 or newer) a pidfd tells poll the
// child's end.
#include "platform/program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <utility>

#include "platform/posix/interrupted.hpp"

// POSIX leaves this declaration to the program; glibc makes it for us only
// under _GNU_SOURCE, and other systems not at all.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tidewatch {
namespace {

// The system's own words for a signal. glibc's strsignal() may write into a
// buffer shared between threads, so glibc's thread-safe call comes first;
// elsewhere (macOS) strsignal() hands back constant texts.
std::string signal_description(int signal) {
#if defined(__GLIBC__)
  const char* description = ::sigdescr_np(signal);
#else
  const char* description = ::strsignal(signal);
#endif
  return description != nullptr ? description : "";
}

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);  // no retry on EINTR: on Linux the descriptor is gone either way
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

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

using Clock = std::chrono::steady_clock;
using RunResult = Expected<ProgramExit, RunFailure>;

RunResult run_failure(RunFailure::Kind kind, int code = 0) {
  return RunResult::failure({kind, SystemError{code}});
}

// A started child, the leader of its own process group. Whatever way the run
// ends, the child is reaped: no zombie is left behind.
class RunningChild {
 public:
  explicit RunningChild(pid_t pid) : pid_(pid) {}
  ~RunningChild() {
    if (!reaped_) end_and_reap();
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // Until the leader is reaped its pid, and with it the group's id, stays
  // ours, so signalling the group before reaping cannot reach a stranger.
  void end_group() const { ::kill(-pid_, SIGKILL); }

  void end_and_reap() {
    end_group();
    reap();
  }

  // Whether the child has ended, leaving it unreaped.
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }

  // A descriptor that poll finds readable once the child has ended, or an
  // empty one where the system gives none: then the end is looked for now
  // and then instead.
  FileDescriptor open_end_descriptor() const {
#if defined(__linux__)
    // Through syscall(2), as pidfd_signaller.cpp does; a pidfd is
    // close-on-exec from the start.
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0U)));
#else
    return FileDescriptor();
#endif
  }

  // Waits for the child, repeating a wait that a signal interrupted.
  Expected<int, SystemError> reap() {
    int status = 0;
    const bool waited =
        retry_interrupted([this, &status] { return ::waitpid(pid_, &status, 0); }) >= 0;
    reaped_ = true;  // on ECHILD too: nothing left to reap
    if (!waited) return Expected<int, SystemError>::failure({errno});
    return status;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Milliseconds until `deadline`, rounded up so poll never wakes just short of it.
int milliseconds_until(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Reads both pipes until both reach their end and the child has ended, within
// the limits. Waiting on the two at once is what keeps a child that fills its
// error pipe from stalling while we block on its output pipe.
RunResult supervise(RunningChild& child, FileDescriptor& output, FileDescriptor& errors,
                    const OutputSink& on_output, const RunLimits& limits) {
  const std::optional<Clock::time_point> deadline =
      limits.time_limit ? std::optional(Clock::now() + *limits.time_limit) : std::nullopt;
  const auto fail = [&child](RunFailure::Kind kind, int code = 0) {
    child.end_and_reap();
    return run_failure(kind, code);
  };
  std::array<char, std::size_t{64} * 1024> buffer;
  // Watched only once both pipes are closed: a child that has ended while
  // something it started holds the pipes open would make it ready forever.
  const FileDescriptor end = child.open_end_descriptor();
  std::array<pollfd, 4> polled{
      pollfd{output.get(), POLLIN, 0}, pollfd{errors.get(), POLLIN, 0},
      pollfd{limits.stop ? limits.stop->watch_descriptor() : -1, POLLIN, 0}, pollfd{-1, POLLIN, 0}};
  std::size_t output_bytes = 0;
  ProgramExit exit;
  bool error_line_complete = false;
  for (;;) {
    const bool pipes_open = polled[0].fd >= 0 || polled[1].fd >= 0;
    if (!pipes_open && child.ended()) break;
    if (deadline && Clock::now() >= *deadline) return fail(RunFailure::Kind::timed_out);
    polled[3].fd = pipes_open ? -1 : end.get();
    const int ready = retry_interrupted([&polled, deadline, pipes_open, &end] {
      int timeout = milliseconds_until(deadline);
      // A child may close its pipes and live on. The pipes reach their end a
      // moment before the child can be waited for, so a scan would otherwise
      // sleep here once every run; without a pidfd, look again now and then.
      if (!pipes_open && end.get() < 0) timeout = timeout < 0 ? 10 : std::min(timeout, 10);
      return ::poll(polled.data(), polled.size(), timeout);
    });
    if (ready < 0) return fail(RunFailure::Kind::system_error, errno);
    if (polled[2].revents != 0) return fail(RunFailure::Kind::stopped);
    for (std::size_t i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t count =
          retry_interrupted([&] { return ::read(polled[i].fd, buffer.data(), buffer.size()); });
      if (count < 0) {
        if (errno == EAGAIN) continue;
        return fail(RunFailure::Kind::system_error, errno);
      }
      if (count == 0) {
        (i == 0 ? output : errors).reset();
        polled[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(count));
      if (i == 0) {
        output_bytes += piece.size();
        if (limits.output_limit && output_bytes > *limits.output_limit) {
          return fail(RunFailure::Kind::output_too_large);
        }
        on_output(piece);
      } else {
        exit.error_output.append(
            piece.substr(0, ProgramRunner::kMaxErrorOutput - exit.error_output.size()));
      }
      if (i == 1 && !error_line_complete) {
        const std::string_view line = piece.substr(0, piece.find('\n'));
        exit.first_error_line.append(
            line.substr(0, ProgramRunner::kMaxErrorLine - exit.first_error_line.size()));
        error_line_complete = line.size() < piece.size() ||
                              exit.first_error_line.size() == ProgramRunner::kMaxErrorLine;
      }
    }
  }
  // The child has ended on its own; anything it left running in its group goes with it.
  child.end_group();
  auto status = child.reap();
  if (!status) return run_failure(RunFailure::Kind::system_error, status.error().code);
  if (WIFSIGNALED(*status)) {
    exit.signal = WTERMSIG(*status);
    exit.signal_description = signal_description(*exit.signal);
  } else {
    exit.exit_status = WEXITSTATUS(*status);
  }
  return exit;
}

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
