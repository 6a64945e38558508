#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "commands/port_changes.hpp"
#include "commands/shared_scan.hpp"
#include "platform/platform.hpp"
#include "platform/process_chain.hpp"
#include "port_scanner/port_info.hpp"
#include "port_scanner/unlisted_sockets.hpp"

namespace tidewatch {

// The work of the page commands. Each blocks its thread for as long as
// it takes (a scan, the one-second wait of a termination). Nothing is kept
// between calls but get_port_changes's last answer; calls of the port
// commands that overlap share one scan.
// Errors are the texts the page shows.

SharedScan::Result get_port_info(SharedScan& shared_scan);
SharedScan::Result refresh_ports(SharedScan& shared_scan);

// The page's own load: the scan's records as changes since the answer of
// generation `since` for `host` ("" for this computer), kept in `changes`,
// or the whole list. Its scan takes both of the kernel's lists, so that one
// lsof serves it and the get_unlisted_sockets the page asks beside it.
Expected<std::string, std::string> get_port_changes(SharedScan& shared_scan, PortChanges& changes,
                                                    const std::string& host,
                                                    std::optional<std::uint64_t> since,
                                                    RecordForm form);

// The kernel's sockets that the scan could not attribute to a listed
// process: as an ordinary user, those of other users' processes, and those
// of network namespaces the user may not enter.
// Runs its scan through `shared_scan`, with its limits.
Expected<std::vector<UnlistedSocket>, std::string> get_unlisted_sockets(Platform& platform,
                                                                        SharedScan& shared_scan);

// SIGTERM, then SIGKILL one second later if the same process has not ended.
// With a start time, only the process at `pid` that started then is
// signalled. Nothing means it was signalled, not that it has ended; an error
// text says why nothing (more) could be sent.
std::optional<std::string> kill_process_by_pid(Platform& platform, Pid pid,
                                               const std::optional<StartTime>& start_time);

bool check_process_exists(Platform& platform, Pid pid);

struct ProcessDetails {
  std::string name;
  std::string command_line;  // arguments joined with single spaces
};
std::optional<ProcessDetails> get_process_details(Platform& platform, Pid pid);

// The process and its ancestors up to pid 1; nothing when it does not run.
std::optional<std::vector<ChainLink>> get_process_chain(Platform& platform, Pid pid);

// The records whose local port is `port` in the namespaces chosen: who
// holds it now.
PortListResult get_port_holders(SharedScan& shared_scan, std::uint16_t port,
                                const NamespaceChoice& where = {});

}  // namespace tidewatch
