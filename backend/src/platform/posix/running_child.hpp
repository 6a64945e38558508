// A child started by the POSIX program runner, and the watch over it until
// it ends: pipes, poll and waitpid; on Linux (5.3 or newer) a pidfd tells
// poll the child's end.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <utility>

#include "base/expected.hpp"
#include "platform/program_runner.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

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

using RunResult = Expected<ProgramExit, RunFailure>;

inline RunResult run_failure(RunFailure::Kind kind, int code = 0) {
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
  void end_group() const;

  void end_and_reap() {
    end_group();
    reap();
  }

  // Whether the child has ended, leaving it unreaped.
  bool ended() const;

  // A descriptor that poll finds readable once the child has ended, or an
  // empty one where the system gives none: then the end is looked for now
  // and then instead.
  FileDescriptor open_end_descriptor() const;

  // Waits for the child, repeating a wait that a signal interrupted.
  Expected<int, SystemError> reap();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Reads both pipes until both reach their end and the child has ended, within
// the limits. Waiting on the two at once is what keeps a child that fills its
// error pipe from stalling while we block on its output pipe.
RunResult supervise(RunningChild& child, FileDescriptor& output, FileDescriptor& errors,
                    const OutputSink& on_output, const RunLimits& limits);

}  // namespace tidewatch
