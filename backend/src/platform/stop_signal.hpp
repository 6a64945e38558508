#pragma once

#include <atomic>
#include <chrono>

namespace tidewatch {

// Set once and never cleared: tells every run and wait that watches it to end
// now. Requesting it is safe from any thread.
class StopSignal {
 public:
  StopSignal();  // throws std::system_error when the system has no descriptor left
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void request();
  bool requested() const;
  // Waits up to `duration`; true when stop was requested before it passed.
  bool wait_for(std::chrono::milliseconds duration) const;
  // Becomes readable, for good, once stop is requested: for poll(2).
  int watch_descriptor() const { return read_end_; }

 private:
  int read_end_ = -1;
  std::atomic<int> write_end_{-1};
};

}  // namespace tidewatch
