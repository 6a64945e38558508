#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/pid.hpp"
#include "platform/process_table.hpp"
#include "port_scanner/port_info.hpp"
#include "remote/ssh_transport.hpp"

namespace tidewatch {

// Another machine, and whether its scan and kill run through `sudo -n`.
struct RemoteTarget {
  SshHost host;
  bool sudo = false;
};

// The host's internet sockets with their processes, as a local scan gives
// them: the same lsof parser and join, the same limits. The kernel's counts
// and cookies are not read there, so bytes_sent, bytes_received and cookie
// stay null; the supervisor comes from the host's /proc/PID/cgroup. Fails
// with the text the page shows, naming the host.
Expected<std::vector<PortInfo>, std::string> scan_remote_ports(SshTransport& transport,
                                                               const RemoteTarget& target,
                                                               const RemoteLimits& limits = {});

// The records whose local port is `port`.
Expected<std::vector<PortInfo>, std::string> scan_remote_port_holders(
    SshTransport& transport, const RemoteTarget& target, std::uint16_t port,
    const RemoteLimits& limits = {});

// The host's process `pid` and its ancestors, as a process table; it lists
// no process when `pid` runs no more.
Expected<std::unique_ptr<ProcessTable>, std::string> read_remote_process(SshTransport& transport,
                                                                         const RemoteTarget& target,
                                                                         Pid pid);

// SIGTERM, then SIGKILL one second later to the same process, on the host;
// nothing when it was signalled, else the text the page shows.
std::optional<std::string> kill_remote_process(SshTransport& transport, const RemoteTarget& target,
                                               Pid pid, const std::optional<StartTime>& start_time);

}  // namespace tidewatch
