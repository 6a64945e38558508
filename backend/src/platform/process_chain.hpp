#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/pid.hpp"
#include "platform/process_table.hpp"

namespace tidewatch {

struct ChainLink {
  Pid pid = 0;
  std::string name;

  bool operator==(const ChainLink&) const = default;
};

// The process and its ancestors, itself first, up to the first process
// without a parent (pid 1, or the root of its PID namespace). Nothing when
// the process does not run; a parent that ends while the chain is read ends
// the chain there.
std::optional<std::vector<ChainLink>> read_process_chain(ProcessTable& processes, Pid pid);

}  // namespace tidewatch
