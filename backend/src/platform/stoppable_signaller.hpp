#pragma once

#include "platform/signals.hpp"
#include "platform/stop_signal.hpp"

namespace tidewatch {

// A signaller whose one-second wait ends early once `stop` is requested (the
// application closing), so a termination in its wait never holds up the exit.
class StoppableSignaller final : public Signaller {
 public:
  StoppableSignaller(Signaller& signaller, const StopSignal& stop)
      : signaller_(signaller), stop_(stop) {}

  Expected<std::unique_ptr<ProcessHandle>, SystemError> open(Pid pid) override {
    return signaller_.open(pid);
  }

  // Waits the second on `stop` rather than through `signaller`. Throws
  // std::runtime_error when stop is requested first: the termination must
  // not go on to its SIGKILL early, and its answer goes to a closing page.
  void wait_before_kill() override;

 private:
  Signaller& signaller_;
  const StopSignal& stop_;
};

}  // namespace tidewatch
