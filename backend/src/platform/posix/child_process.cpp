// Child-process runner for POSIX systems: posix_spawnp, pipes and poll.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <utility>

// POSIX leaves this declaration to the program; glibc makes it for us only
// under _GNU_SOURCE, and other systems not at all.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tidewatch {
namespace {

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
  SpawnSetup() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnSetup() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Waits for the child, repeating a wait that a signal interrupted.
Expected<int, SystemError> wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return Expected<int, SystemError>::failure({errno});
  }
  return status;
}

// Reads both pipes until both reach their end. Waiting on the two at once is
// what keeps a child that fills its error pipe from stalling while we block on
// its output pipe.
Expected<bool, SystemError> drain(FileDescriptor& output, FileDescriptor& errors,
                                  const OutputSink& on_output) {
  std::array<char, std::size_t{64} * 1024> buffer;
  std::array<pollfd, 2> polled{pollfd{output.get(), POLLIN, 0}, pollfd{errors.get(), POLLIN, 0}};
  while (polled[0].fd >= 0 || polled[1].fd >= 0) {
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Expected<bool, SystemError>::failure({errno});
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t count = ::read(polled[i].fd, buffer.data(), buffer.size());
      if (count < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Expected<bool, SystemError>::failure({errno});
      }
      if (count == 0) {
        (i == 0 ? output : errors).reset();
        polled[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      if (i == 0) on_output(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
  }
  return true;
}

class PosixProgramRunner final : public ProgramRunner {
 public:
  Expected<int, SystemError> run(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const OutputSink& on_output) override {
    using Result = Expected<int, SystemError>;
    auto output = make_pipe();
    if (!output) return Result::failure(output.error());
    auto errors = make_pipe();
    if (!errors) return Result::failure(errors.error());

    SpawnSetup setup;
    if (!setup.ok()) return Result::failure({ENOMEM});
    posix_spawn_file_actions_t* actions = setup.actions();
    int status =
        ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (status == 0) {
      status = ::posix_spawn_file_actions_adddup2(actions, output->write_end.get(), STDOUT_FILENO);
    }
    if (status == 0) {
      status = ::posix_spawn_file_actions_adddup2(actions, errors->write_end.get(), STDERR_FILENO);
    }
    if (status != 0) return Result::failure({status});

    // posix_spawnp takes char* const[] for historical reasons; it writes nothing.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    std::transform(arguments.begin(), arguments.end(), std::back_inserter(argv),
                   [](const std::string& argument) { return const_cast<char*>(argument.c_str()); });
    argv.push_back(nullptr);

    pid_t child = 0;
    status = ::posix_spawnp(&child, program.c_str(), actions, nullptr, argv.data(), environ);
    if (status != 0) return Result::failure({status});

    // Our copies of the write ends must go, or the pipes never reach their end.
    output->write_end.reset();
    errors->write_end.reset();

    auto drained = drain(output->read_end, errors->read_end, on_output);
    // Close what is left before waiting: a child still writing then gets
    // SIGPIPE instead of blocking forever on a pipe nobody reads.
    output->read_end.reset();
    errors->read_end.reset();
    auto waited = wait_for(child);
    if (!drained) return Result::failure(drained.error());
    return waited;
  }
};

}  // namespace

ProgramRunner& system_program_runner() {
  static PosixProgramRunner runner;
  return runner;
}

}  // namespace tidewatch
