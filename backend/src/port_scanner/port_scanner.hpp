#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "platform/child_process.hpp"
#include "platform/process_table.hpp"
#include "port_scanner/port_info.hpp"

namespace tidewatch {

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

// Lists the machine's internet sockets with the processes that hold them, in
// lsof's order. Exit status 1 is also how lsof says it found nothing, often
// with warnings on standard error, so 0 and 1 are both a success whatever
// standard error holds. Otherwise fails with the text the page shows after
// "Failed to scan ports: ": the system error when lsof cannot be started,
// read or waited for; the signal or exit status and the first line of
// standard error when lsof is killed or fails; or the limit it ran into.
Expected<std::vector<PortInfo>, std::string> scan_ports(ProcessTable& processes,
                                                        ProgramRunner& runner,
                                                        const ScanLimits& limits = {});

}  // namespace tidewatch
