#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/pid.hpp"
#include "platform/supervisor.hpp"

namespace tidewatch {

// When a process started, in a form to be compared for equality only. With
// its pid it names one process for as long as the system runs: a pid alone is
// handed to a new process soon after its holder is gone.
using StartTime = std::string;

struct ProcessStatus {
  StartTime start_time;
  // Exited and waiting to be reaped (a zombie): no longer running anything,
  // though its pid is still taken.
  bool ended = false;
  // The process that started it, or the one that adopted it since; 0 for
  // pid 1 and the kernel's own threads.
  Pid parent = 0;
};

// What the operating system says about its processes, read on demand. Each
// call looks at the machine as it is now; processes vanish at any moment, so
// a read of a process that has gone answers nothing rather than failing.
// Texts are UTF-8; bytes that are not become U+FFFD.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Ids of every process (not thread) that exists now, in no particular order.
  virtual std::vector<Pid> list_pids() = 0;
  // The process's short name as the system keeps it.
  virtual std::optional<std::string> read_name(Pid pid) = 0;
  // The argument list the process was started with (or has since rewritten);
  // empty for kernel threads and zombies.
  virtual std::optional<std::vector<std::string>> read_arguments(Pid pid) = 0;
  // When the process started and whether it has ended; nothing when there is
  // no process with this pid.
  virtual std::optional<ProcessStatus> read_status(Pid pid) = 0;
  // The service manager's unit or the container that runs the process;
  // nothing when neither does or the process has gone.
  virtual std::optional<Supervisor> read_supervisor(Pid pid) = 0;
};

// The process table of the machine this program runs on.
ProcessTable& system_process_table();

// What a Linux machine's /proc said of one process, as bytes.
struct ProcFiles {
  std::string stat;                    // /proc/PID/stat
  std::optional<std::string> cmdline;  // /proc/PID/cmdline; nothing when not readable
  std::optional<std::string> cgroup;   // /proc/PID/cgroup; nothing when not readable
};

// A process table of another Linux machine, from the /proc files it sent: it
// lists exactly the processes with a readable stat, read the way the table
// of this machine reads them.
std::unique_ptr<ProcessTable> process_table_from_proc_files(
    std::unordered_map<Pid, ProcFiles> files);

}  // namespace tidewatch
