#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.hpp"
#include "platform/process_snapshot.hpp"
#include "platform/process_table.hpp"
#include "platform/program_runner.hpp"
#include "port_scanner/lsof_parser.hpp"
#include "port_scanner/port_info.hpp"

namespace tidewatch {

// Completes socket lines with what a snapshot of the process table says of
// the process holding each: its command line (shortened, "Unknown" when the
// snapshot does not list it), its start time and its whole name. Lines are
// added while lsof still writes, so the process table is read while the
// processes lsof saw are most likely still there.
class ProcessJoin {
 public:
  explicit ProcessJoin(ProcessSnapshot& snapshot) : snapshot_(snapshot) {}

  void add(SocketLine&& line);
  // Room for this many records, when the caller knows roughly how many come.
  void reserve(std::size_t records) { records_.reserve(records); }
  // The records in the order their lines were added.
  std::vector<PortInfo> take() { return std::move(records_); }

 private:
  const std::string& shortened_command(Pid pid);
  const SharedValue<Supervisor>& shared_supervisor(Pid pid);

  ProcessSnapshot& snapshot_;
  // One process often holds many sockets; its command is shortened once.
  std::unordered_map<Pid, std::string> commands_;
  // And its records share one supervisor.
  std::unordered_map<Pid, SharedValue<Supervisor>> supervisors_;
  std::vector<PortInfo> records_;
};

// Bounds on one run of lsof.
struct ScanLimits {
  // A scan of 100,000 sockets takes about 5 s; an lsof stuck on a stale
  // network or FUSE mount never ends at all. Six times the largest scan
  // seen is generous for a slow machine and still ends a hang.
  std::chrono::milliseconds time_limit = std::chrono::seconds(30);
  // 1,000,000 sockets make about 100 MiB of lsof output; a flood is cut
  // well past that, before the records it yields exhaust memory.
  std::size_t output_limit = std::size_t{256} * 1024 * 1024;
  // Ends the scan in flight, as when the application closes.
  const StopSignal* stop = nullptr;
};

// Told once per scan that lsof has looked at every process it lists. lsof
// gathers everything before it writes any of it (it sorts its list by
// process first), so that is its first byte of output, or the end of its run
// when it writes none: a look at the system from then on is one taken after
// the scan, while lsof still writes and the scan still reads.
using ScanLooked = std::function<void()>;

// Lists the machine's internet sockets with the processes that hold them, in
// lsof's order. Exit status 1 is also how lsof says it found nothing, often
// with warnings on standard error, so 0 and 1 are both a success whatever
// standard error holds. Otherwise fails with the text the page shows after
// "Failed to scan ports: ": the system error when lsof cannot be started,
// read or waited for; the signal or exit status and the first line of
// standard error when lsof is killed or fails; or the limit it ran into.
Expected<std::vector<PortInfo>, std::string> scan_ports(ProcessTable& processes,
                                                        ProgramRunner& runner,
                                                        const ScanLimits& limits = {},
                                                        const ScanLooked& looked = {});

// The records whose local port is `port`, from `lsof -i :PORT -P -n`, with
// the same rules and texts as scan_ports.
Expected<std::vector<PortInfo>, std::string> scan_port_holders(ProcessTable& processes,
                                                               ProgramRunner& runner,
                                                               std::uint16_t port,
                                                               const ScanLimits& limits = {});

// The port of a record's local address ("127.0.0.1:80", "[::1]:80", "*:80").
std::optional<std::uint16_t> local_port(std::string_view local_address);

// A listening socket that pid 1, the service manager, holds is socket
// activation: pid 1's records get a `socket` supervisor, and a service that
// shares the socket (same socket_id) learns the socket unit that would start
// it again. The unit is known only through such a service.
void mark_socket_activation(std::vector<PortInfo>& records);

}  // namespace tidewatch
