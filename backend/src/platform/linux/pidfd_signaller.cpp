// Process signalling for Linux through pidfds (pidfd_open(2),
// pidfd_send_signal(2), Linux 5.3 or newer); kill(2) where the kernel has none.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/interrupted.hpp"
#include "platform/signals.hpp"

namespace tidewatch {
namespace {

// Through syscall(2): Debian 12's <sys/pidfd.h> declares its wrappers without
// C linkage, so C++ cannot link against them.
int open_pidfd(Pid pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
}

int send_through_pidfd(int pidfd, int number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0U));
}

// A pidfd turns readable once its whole process has exited (a zombie
// included), while a main thread that ended before its other threads does not
// count; /proc's state letter cannot tell those two apart.
bool has_exited(int pidfd) {
  pollfd polled{pidfd, POLLIN, 0};
  const int ready = retry_interrupted([&polled] { return ::poll(&polled, 1, 0); });
  return ready > 0 && (polled.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

class PidfdHandle final : public ProcessHandle {
 public:
  PidfdHandle(int pidfd, StartTime start_time)
      : pidfd_(pidfd), start_time_(std::move(start_time)) {}
  ~PidfdHandle() override { ::close(pidfd_); }
  PidfdHandle(const PidfdHandle&) = delete;
  PidfdHandle& operator=(const PidfdHandle&) = delete;

  const StartTime& start_time() const override { return start_time_; }
  bool has_ended() override { return has_exited(pidfd_); }

  std::optional<SystemError> send(Signal signal) override {
    const int number = signal == Signal::terminate ? SIGTERM : SIGKILL;
    if (send_through_pidfd(pidfd_, number) != 0) return SystemError{errno};
    return std::nullopt;
  }

 private:
  int pidfd_;
  StartTime start_time_;
};

class PidfdSignaller final : public Signaller {
 public:
  explicit PidfdSignaller(ProcessTable& processes)
      : processes_(processes), fallback_(make_kill_signaller(processes)) {}

  Expected<std::unique_ptr<ProcessHandle>, SystemError> open(Pid pid) override {
    using Result = Expected<std::unique_ptr<ProcessHandle>, SystemError>;
    if (!pidfds_missing_) {
      const int pidfd = open_pidfd(pid);
      if (pidfd >= 0) return hold(pid, pidfd);
      if (errno != ENOSYS) return Result::failure({errno});
      pidfds_missing_ = true;
    }
    return fallback_->open(pid);
  }

  void wait_before_kill() override { fallback_->wait_before_kill(); }

 private:
  Expected<std::unique_ptr<ProcessHandle>, SystemError> hold(Pid pid, int pidfd) {
    using Result = Expected<std::unique_ptr<ProcessHandle>, SystemError>;
    auto status = processes_.read_status(pid);
    // The status is read by pid, after the pidfd was opened. Once the pidfd's
    // process is seen still running afterwards, it cannot have been reaped in
    // between, so no other process can have had its pid: the status is its own.
    if (!status || has_exited(pidfd)) {
      ::close(pidfd);
      return Result::failure({ESRCH});
    }
    return std::unique_ptr<ProcessHandle>(
        std::make_unique<PidfdHandle>(pidfd, std::move(status->start_time)));
  }

  ProcessTable& processes_;
  std::unique_ptr<Signaller> fallback_;
  std::atomic<bool> pidfds_missing_{false};
};

}  // namespace

Signaller& system_signaller() {
  static PidfdSignaller signaller(system_process_table());
  return signaller;
}

}  // namespace tidewatch
