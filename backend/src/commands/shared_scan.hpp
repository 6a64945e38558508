#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "platform/platform.hpp"
#include "platform/socket_table.hpp"
#include "port_scanner/port_info.hpp"
#include "port_scanner/port_scanner.hpp"

namespace tidewatch {

// The answer of the two port commands: the records, or the text the page shows.
using PortListResult = Expected<std::vector<PortInfo>, std::string>;

using SocketListResult = Expected<std::vector<KernelSocket>, SystemError>;

// One scan: its answer, and the kernel's socket lists taken just before lsof
// started and just after it had looked at every process (see ScanLooked),
// from which the records have their byte counts and cookies and
// get_unlisted_sockets its sockets.
struct PortScan : PortListResult {
  PortScan(PortListResult ports, SocketListResult before, SocketListResult after)
      : PortListResult(std::move(ports)),
        sockets_before(std::move(before)),
        sockets_after(std::move(after)) {}

  SocketListResult sockets_before;
  SocketListResult sockets_after;
};

// Runs the scans of the port commands, one at a time. A call that comes while
// a scan runs waits for that scan and shares its result instead of starting
// another lsof: the page's first load, a click on Refresh and a timer tick
// often overlap, and each lsof costs seconds on a busy machine.
class SharedScan {
 public:
  using Result = std::shared_ptr<const PortScan>;

  explicit SharedScan(Platform& platform, ScanLimits limits = {})
      : platform_(platform), limits_(limits) {}

  // Blocks until the scan in flight, or a new one, ends.
  Result scan();

  // A scan of the one port's holders, with the same limits. Never shared:
  // it asks for a moment later than any scan in flight.
  PortListResult holders(std::uint16_t port);

  // How many calls wait for the scan in flight besides the one running it.
  std::size_t sharing() const {
    const std::lock_guard lock(mutex_);
    return sharing_;
  }

 private:
  Platform& platform_;
  ScanLimits limits_;
  mutable std::mutex mutex_;
  std::shared_future<Result> running_;  // valid while a scan runs
  std::size_t sharing_ = 0;
};

}  // namespace tidewatch
