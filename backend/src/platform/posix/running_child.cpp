// The watch over a child of the POSIX program runner: poll over its pipes,
// the stop signal and (on Linux 5.3 or newer) a pidfd for its end; waitid
// and waitpid to learn how it ended; kill to end its process group.
#include "platform/posix/running_child.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/interrupted.hpp"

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

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline`, rounded up so poll never wakes just short of it.
int milliseconds_until(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

}  // namespace

void RunningChild::end_group() const { ::kill(-pid_, SIGKILL); }

bool RunningChild::ended() const {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
}

FileDescriptor RunningChild::open_end_descriptor() const {
#if defined(__linux__)
  // Through syscall(2), as pidfd_signaller.cpp does; a pidfd is
  // close-on-exec from the start.
  return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0U)));
#else
  return FileDescriptor();
#endif
}

Expected<int, SystemError> RunningChild::reap() {
  int status = 0;
  const bool waited =
      retry_interrupted([this, &status] { return ::waitpid(pid_, &status, 0); }) >= 0;
  reaped_ = true;  // on ECHILD too: nothing left to reap
  if (!waited) return Expected<int, SystemError>::failure({errno});
  return status;
}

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

}  // namespace tidewatch
