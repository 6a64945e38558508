// Process signalling for POSIX systems: kill(2) and nanosleep(2).
#include "platform/signals.hpp"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <limits>

namespace tidewatch {
namespace {

class PosixSignaller final : public Signaller {
 public:
  void send(Pid pid, Signal signal) override {
    // Callers only name single processes: 0 and values that wrap to a
    // negative pid_t would address whole process groups.
    if (pid == 0 || pid > static_cast<Pid>(std::numeric_limits<pid_t>::max())) return;
    ::kill(static_cast<pid_t>(pid), signal == Signal::terminate ? SIGTERM : SIGKILL);
  }

  void sleep_one_second() override {
    timespec remaining{1, 0};
    // An interrupted sleep reports what is left; sleep that again so the
    // pause always lasts the whole second.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }
};

}  // namespace

Signaller& system_signaller() {
  static PosixSignaller signaller;
  return signaller;
}

}  // namespace tidewatch
