#include "platform/process_snapshot.hpp"

#include <algorithm>

namespace tidewatch {

void ProcessSnapshot::refresh() {
  pids_ = table_.list_pids();
  std::sort(pids_.begin(), pids_.end());
  command_lines_.clear();
}

bool ProcessSnapshot::contains(Pid pid) const {
  return std::binary_search(pids_.begin(), pids_.end(), pid);
}

const std::optional<std::string>& ProcessSnapshot::command_line(Pid pid) {
  // One process often holds many sockets; read its arguments once.
  auto [entry, inserted] = command_lines_.try_emplace(pid);
  if (inserted && contains(pid)) {
    if (auto arguments = table_.read_arguments(pid)) entry->second = join_arguments(*arguments);
  }
  return entry->second;
}

std::optional<std::string> ProcessSnapshot::name(Pid pid) {
  if (!contains(pid)) return std::nullopt;
  return table_.read_name(pid);
}

std::string join_arguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (const std::string& argument : arguments) {
    if (&argument != &arguments.front()) joined += ' ';
    joined += argument;
  }
  return joined;
}

}  // namespace tidewatch
