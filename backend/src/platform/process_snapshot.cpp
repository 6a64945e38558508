#include "platform/process_snapshot.hpp"

#include <algorithm>

namespace tidewatch {

void ProcessSnapshot::refresh() {
  pids_ = table_.list_pids();
  std::sort(pids_.begin(), pids_.end());
  details_.clear();
  names_.clear();
  supervisors_.clear();
}

bool ProcessSnapshot::contains(Pid pid) const {
  return std::binary_search(pids_.begin(), pids_.end(), pid);
}

const ProcessSnapshot::Details& ProcessSnapshot::details(Pid pid) {
  // One process often holds many sockets; read what it is once.
  auto [entry, inserted] = details_.try_emplace(pid);
  if (inserted && contains(pid)) {
    // The start time first: should the pid change hands between the two
    // reads, the start time is the earlier process's, and a kill that names
    // it is refused rather than reaching a newcomer that lsof never listed.
    if (auto status = table_.read_status(pid); status && !status->ended) {
      entry->second.start_time = std::move(status->start_time);
    }
    if (auto arguments = table_.read_arguments(pid)) {
      entry->second.command_line = join_arguments(*arguments);
    }
  }
  return entry->second;
}

const std::optional<std::string>& ProcessSnapshot::command_line(Pid pid) {
  return details(pid).command_line;
}

const std::optional<StartTime>& ProcessSnapshot::start_time(Pid pid) {
  return details(pid).start_time;
}

const std::optional<std::string>& ProcessSnapshot::name(Pid pid) {
  auto [entry, inserted] = names_.try_emplace(pid);
  if (inserted && contains(pid)) entry->second = table_.read_name(pid);
  return entry->second;
}

const std::optional<Supervisor>& ProcessSnapshot::supervisor(Pid pid) {
  auto [entry, inserted] = supervisors_.try_emplace(pid);
  if (inserted && contains(pid)) entry->second = table_.read_supervisor(pid);
  return entry->second;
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
