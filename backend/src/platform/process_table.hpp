#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/pid.hpp"

namespace tidewatch {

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
};

// The process table of the machine this program runs on.
ProcessTable& system_process_table();

}  // namespace tidewatch
