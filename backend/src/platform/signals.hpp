#pragma once

#include "base/pid.hpp"

namespace tidewatch {

enum class Signal { terminate, kill };

class Signaller {
 public:
  virtual ~Signaller() = default;

  // Sends the signal to exactly one process. Whether it arrived is not
  // reported: the process may belong to another user or have ended already.
  virtual void send(Pid pid, Signal signal) = 0;
  // Blocks the calling thread for the whole duration, even across signals.
  virtual void sleep_one_second() = 0;
};

Signaller& system_signaller();

}  // namespace tidewatch
