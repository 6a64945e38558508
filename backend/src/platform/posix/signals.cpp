// Process signalling through kill(2) and nanosleep(2), for POSIX systems.
#include "platform/signals.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "platform/posix/interrupted.hpp"

namespace tidewatch {
namespace {

// Sends signals by pid, with the start time telling a process from a later one given the same
// number. Opening a handle reads the process's status and keeps its start time; every send reads
// the status again and compares before it calls kill. The signaller and its handles refer to the
// same process table, which must outlive them all.
int signal_number(Signal signal) { return signal == Signal::terminate ? SIGTERM : SIGKILL; }

void sleep_whole_second() {
  timespec remaining{1, 0};
  // An interrupted sleep reports what is left; sleep that again so the
  // pause always lasts the whole second.
  retry_interrupted([&remaining] { return ::nanosleep(&remaining, &remaining); });
}

class KillHandle final : public ProcessHandle {
 public:
  KillHandle(ProcessTable& processes, Pid pid, StartTime start_time)
      : processes_(processes), pid_(pid), start_time_(std::move(start_time)) {}

  const StartTime& start_time() const override { return start_time_; }

  bool has_ended() override {
    // Another start time at this pid means ours ended and was reaped.
    const auto status = processes_.read_status(pid_);
    // A status that cannot be read, for whatever reason, counts as ended too.
    return !status || status->ended || status->start_time != start_time_;
  }

  std::optional<SystemError> send(Signal signal) override {
    // Checked before the cast to pid_t below, which could otherwise change the number.
    if (!names_one_process(pid_)) return SystemError{EINVAL};
    if (has_ended()) return SystemError{ESRCH};
    if (::kill(static_cast<pid_t>(pid_), signal_number(signal)) != 0) return SystemError{errno};
    return std::nullopt;
  }

 private:
  ProcessTable& processes_;
  Pid pid_;
  StartTime start_time_;
};

class KillSignaller final : public Signaller {
 public:
  explicit KillSignaller(ProcessTable& processes) : processes_(processes) {}

  Expected<std::unique_ptr<ProcessHandle>, SystemError> open(Pid pid) override {
    auto status = processes_.read_status(pid);
    // The table's own error is dropped: the caller sees ESRCH whether the read failed or the
    // process has ended.
    if (!status || status->ended) {
      return Expected<std::unique_ptr<ProcessHandle>, SystemError>::failure({ESRCH});
    }
    return std::unique_ptr<ProcessHandle>(
        std::make_unique<KillHandle>(processes_, pid, std::move(status->start_time)));
  }

  void wait_before_kill() override { sleep_whole_second(); }

 private:
  ProcessTable& processes_;
};

}  // namespace

bool names_one_process(Pid pid) {
  // To kill, 0 means the caller's own group and a negative number other groups. With a 32-bit
  // pid_t, 2147483647 passes and 2147483648 does not.
  return pid != 0 && pid <= static_cast<Pid>(std::numeric_limits<pid_t>::max());
}

Pid own_pid() { return static_cast<Pid>(::getpid()); }

std::unique_ptr<Signaller> make_kill_signaller(ProcessTable& processes) {
  return std::make_unique<KillSignaller>(processes);
}

}  // namespace tidewatch
