#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/process_table.hpp"

namespace tidewatch {

// The processes that existed at one moment, keyed by pid. Only the list of
// pids is taken up front; names and arguments are read on first use, so a
// scan pays for the processes that hold sockets, not for every process.
class ProcessSnapshot {
 public:
  explicit ProcessSnapshot(ProcessTable& table) : table_(table) { refresh(); }

  // Takes the list of processes again; what was read before is forgotten.
  void refresh();

  bool contains(Pid pid) const;

  // The argument list joined with single spaces (empty for an empty list);
  // nothing when the pid is not listed or its process has gone since.
  const std::optional<std::string>& command_line(Pid pid);

  // When the process started, read together with its command line; nothing
  // when not listed, gone since or ended.
  const std::optional<StartTime>& start_time(Pid pid);

  // The process's name; nothing when not listed or gone since.
  const std::optional<std::string>& name(Pid pid);

  // What runs the process (see ProcessTable::read_supervisor); read once.
  const std::optional<Supervisor>& supervisor(Pid pid);

 private:
  struct Details {
    std::optional<StartTime> start_time;
    std::optional<std::string> command_line;
  };
  const Details& details(Pid pid);

  ProcessTable& table_;
  std::vector<Pid> pids_;  // sorted
  std::unordered_map<Pid, Details> details_;
  std::unordered_map<Pid, std::optional<std::string>> names_;
  std::unordered_map<Pid, std::optional<Supervisor>> supervisors_;
};

std::string join_arguments(const std::vector<std::string>& arguments);

}  // namespace tidewatch
