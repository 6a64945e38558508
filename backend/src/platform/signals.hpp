#pragma once

#include <memory>
#include <optional>

#include "base/expected.hpp"
#include "base/pid.hpp"
#include "platform/process_table.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

enum class Signal { terminate, kill };

// One process, held from the moment it was found until its last signal.
// Whatever is sent through the handle reaches that process or nobody, never a
// process that took its pid after it ended.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;

  // When the held process started, read once the handle held it.
  virtual const StartTime& start_time() const = 0;
  // Whether the held process has exited; a zombie has.
  virtual bool has_ended() = 0;
  // Nothing when the signal was sent; otherwise why not (ESRCH: the process
  // has ended, EPERM: it is not ours to signal).
  virtual std::optional<SystemError> send(Signal signal) = 0;
};

class Signaller {
 public:
  virtual ~Signaller() = default;

  // A handle on the process that has this pid now. ESRCH when there is none,
  // or when it has exited already.
  virtual Expected<std::unique_ptr<ProcessHandle>, SystemError> open(Pid pid) = 0;
  // The grace between SIGTERM and SIGKILL: blocks the calling thread for one
  // whole second, even across signals. Part of the signaller so that the
  // pace of a termination is the signaller's to set (a test's runs at once).
  virtual void wait_before_kill() = 0;
};

// Whether `pid` names one process to the system's signal calls. 0 is read as
// the caller's own process group and, on POSIX systems, a pid that wraps to
// a negative pid_t as a group too (-1: every process the caller may signal).
bool names_one_process(Pid pid);

// The pid of this program's own process.
Pid own_pid();

// The best signaller this system has.
Signaller& system_signaller();

// Signals through kill(2), for systems without process handles of their own:
// the process's start time is checked again before every signal, which
// narrows the window in which its pid could change hands to the moment
// between that check and the signal.
std::unique_ptr<Signaller> make_kill_signaller(ProcessTable& processes);

}  // namespace tidewatch
