#include "platform/process_chain.hpp"

#include <algorithm>

namespace tidewatch {

std::optional<std::vector<ChainLink>> read_process_chain(ProcessTable& processes, Pid pid) {
  // Parents are read one at a time while processes come and go; a pid
  // reused by a child of its own descendant could close a loop.
  constexpr std::size_t kMaxDepth = 1024;
  std::vector<ChainLink> chain;
  while (chain.size() < kMaxDepth) {
    const std::optional<ProcessStatus> status = processes.read_status(pid);
    std::optional<std::string> name = processes.read_name(pid);
    if (!status || !name) break;
    chain.push_back(ChainLink{pid, std::move(*name)});
    pid = status->parent;
    const bool seen = std::any_of(chain.begin(), chain.end(),
                                  [pid](const ChainLink& link) { return link.pid == pid; });
    if (pid == 0 || seen) break;
  }
  if (chain.empty()) return std::nullopt;
  return chain;
}

}  // namespace tidewatch
