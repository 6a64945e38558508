#include "commands/commands.hpp"

#include <cerrno>

#include "platform/process_snapshot.hpp"
#include "remote/changed_process.hpp"

namespace tidewatch {

SharedScan::Result get_port_info(SharedScan& shared_scan) {
  return shared_scan.scan(KernelLists::one);
}

SharedScan::Result refresh_ports(SharedScan& shared_scan) {
  return shared_scan.scan(KernelLists::one);
}

Expected<std::string, std::string> get_port_changes(SharedScan& shared_scan, PortChanges& changes,
                                                    const std::string& host,
                                                    std::optional<std::uint64_t> since,
                                                    RecordForm form) {
  // The page asks for the unlisted sockets beside it, from the same lsof.
  const SharedScan::Result scanned = shared_scan.scan(KernelLists::before_and_after);
  if (!*scanned) return Expected<std::string, std::string>::failure(scanned->error());
  return changes.answer(host, since, scanned, form);
}

Expected<std::vector<UnlistedSocket>, std::string> get_unlisted_sockets(Platform& platform,
                                                                        SharedScan& shared_scan) {
  using Result = Expected<std::vector<UnlistedSocket>, std::string>;
  // The scan lists the kernel's sockets just before lsof starts and just
  // after it has looked; shared with the page's load in flight, if any.
  const SharedScan::Result scanned = shared_scan.scan(KernelLists::before_and_after);
  if (!*scanned) return Result::failure(scanned->error());
  // The earlier list's failure first, should both have failed.
  const SocketListResult& list =
      scanned->sockets_before ? scanned->sockets_after : scanned->sockets_before;
  if (!list) return Result::failure("Failed to list sockets: " + list.error().describe());
  std::vector<UnlistedSocket> unlisted = find_unlisted_sockets(
      *scanned->sockets_before, *scanned->sockets_after, **scanned, platform.sockets.viewer_uid());
  if (const auto own = platform.namespaces.own()) {
    const std::string text = std::to_string(*own);
    for (UnlistedSocket& socket : unlisted) socket.netns = text;
  }
  unlisted.insert(unlisted.end(), scanned->unlisted_elsewhere.begin(),
                  scanned->unlisted_elsewhere.end());
  return unlisted;
}

std::optional<std::string> kill_process_by_pid(Platform& platform, Pid pid,
                                               const std::optional<StartTime>& start_time) {
  auto failed = [pid](const std::string& reason = {}) {
    std::string text = "Failed to kill process with PID: " + std::to_string(pid);
    if (!reason.empty()) text += " (" + reason + ")";
    return std::optional<std::string>(std::move(text));
  };
  // A pid that names a process group is no process to end; nor are init
  // and this program itself.
  if (!names_one_process(pid) || pid == 1 || pid == own_pid()) return failed();
  // A scan's word for "not the process it saw"; never a start time to match.
  if (changed_during_scan(start_time)) return failed(std::string(kChangedDuringScanReason));

  ProcessSnapshot snapshot(platform.processes);
  if (!snapshot.contains(pid)) return failed();
  auto opened = platform.signaller.open(pid);
  if (!opened) {
    // Gone, or a zombie: as good as not listed.
    if (opened.error().code == ESRCH) return failed();
    return failed(opened.error().message());
  }
  ProcessHandle& process = **opened;
  if (start_time && process.start_time() != *start_time) {
    return failed("it has ended and its PID now belongs to another process");
  }
  if (const auto error = process.send(Signal::terminate)) return failed(error->message());
  platform.signaller.wait_before_kill();
  if (process.has_ended()) return std::nullopt;
  // ESRCH: it ended after all, between the look and the signal.
  if (const auto error = process.send(Signal::kill); error && error->code != ESRCH) {
    return failed(error->message());
  }
  return std::nullopt;
}

bool check_process_exists(Platform& platform, Pid pid) {
  return ProcessSnapshot(platform.processes).contains(pid);
}

std::optional<ProcessDetails> get_process_details(Platform& platform, Pid pid) {
  ProcessSnapshot snapshot(platform.processes);
  const std::optional<std::string>& name = snapshot.name(pid);
  const std::optional<std::string>& command_line = snapshot.command_line(pid);
  // Listed, but gone before we could read it: as good as not listed.
  if (!name || !command_line) return std::nullopt;
  return ProcessDetails{*name, *command_line};
}

std::optional<std::vector<ChainLink>> get_process_chain(Platform& platform, Pid pid) {
  return read_process_chain(platform.processes, pid);
}

PortListResult get_port_holders(SharedScan& shared_scan, std::uint16_t port,
                                const NamespaceChoice& where) {
  return shared_scan.holders(port, where);
}

}  // namespace tidewatch
