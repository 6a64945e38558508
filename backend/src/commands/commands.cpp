#include "commands/commands.hpp"

#include <sys/types.h>

#include <limits>

#include "platform/process_snapshot.hpp"
#include "port_scanner/port_scanner.hpp"

namespace tidewatch {

Expected<std::vector<PortInfo>, std::string> get_port_info(Platform& platform) {
  auto scanned = scan_ports(platform.processes, platform.runner);
  if (!scanned) {
    return Expected<std::vector<PortInfo>, std::string>::failure("Failed to scan ports: " +
                                                                 scanned.error().describe());
  }
  return std::move(*scanned);
}

Expected<std::vector<PortInfo>, std::string> refresh_ports(Platform& platform) {
  return get_port_info(platform);
}

Expected<bool, std::string> kill_process_by_pid(Platform& platform, Pid pid) {
  auto failed = [pid] {
    return Expected<bool, std::string>::failure("Failed to kill process with PID: " +
                                                std::to_string(pid));
  };
  // kill(2) reads 0 as our own process group and a pid that wraps to a
  // negative pid_t as a group too (-1: every process we may signal). Neither
  // names one process, so neither is looked up or signalled.
  if (pid == 0 || pid > static_cast<Pid>(std::numeric_limits<pid_t>::max())) return failed();

  ProcessSnapshot snapshot(platform.processes);
  if (!snapshot.contains(pid)) return failed();
  platform.signaller.send(pid, Signal::terminate);
  platform.signaller.sleep_one_second();
  snapshot.refresh();
  if (snapshot.contains(pid)) platform.signaller.send(pid, Signal::kill);
  return true;
}

bool check_process_exists(Platform& platform, Pid pid) {
  return ProcessSnapshot(platform.processes).contains(pid);
}

std::optional<ProcessDetails> get_process_details(Platform& platform, Pid pid) {
  ProcessSnapshot snapshot(platform.processes);
  auto name = snapshot.name(pid);
  const std::optional<std::string>& command_line = snapshot.command_line(pid);
  // Listed, but gone before we could read it: as good as not listed.
  if (!name || !command_line) return std::nullopt;
  return ProcessDetails{std::move(*name), *command_line};
}

}  // namespace tidewatch
