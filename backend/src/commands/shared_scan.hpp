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

// Which of the kernel's socket lists a scan takes.
enum class KernelLists {
  // One, beside lsof's start: all the records' byte counts and cookies need.
  one,
  // One just before lsof starts and one just after it has looked at every
  // process (see ScanLooked): what get_unlisted_sockets needs besides. A
  // socket in both existed all through lsof's look.
  before_and_after,
};

// One scan: its answer, and the kernel's socket lists it took, from which
// the records have their byte counts and cookies and get_unlisted_sockets
// its sockets. With KernelLists::one, the one list is `sockets_after` and
// `sockets_before` is empty.
struct PortScan : PortListResult {
  PortScan(PortListResult ports, SocketListResult before, SocketListResult after,
           KernelLists kernel_lists = KernelLists::before_and_after)
      : PortListResult(std::move(ports)),
        sockets_before(std::move(before)),
        sockets_after(std::move(after)),
        lists(kernel_lists) {}

  SocketListResult sockets_before;
  SocketListResult sockets_after;
  KernelLists lists;
};

// Runs the scans of the port commands, one at a time. A call that comes while
// a scan runs waits for that scan and shares its result instead of starting
// another lsof: the page's first load, a click on Refresh and a timer tick
// often overlap, and each lsof costs seconds on a busy machine. A scan with
// both lists serves a call that asks for one; a call that asks for both
// waits for a scan with one to end and then runs its own.
class SharedScan {
 public:
  using Result = std::shared_ptr<const PortScan>;

  explicit SharedScan(Platform& platform, ScanLimits limits = {})
      : platform_(platform), limits_(limits) {}

  // Blocks until the scan in flight, or a new one, ends. The scan has at
  // least the lists asked for.
  Result scan(KernelLists lists);

  // A scan of the one port's holders, with the same limits. Never shared:
  // it asks for a moment later than any scan in flight.
  PortListResult holders(std::uint16_t port);

  // How many calls wait for the scan in flight besides the one running it,
  // whether to share it or to run their own once it ends.
  std::size_t sharing() const {
    const std::lock_guard lock(mutex_);
    return sharing_;
  }

 private:
  Result run(KernelLists lists);

  Platform& platform_;
  ScanLimits limits_;
  mutable std::mutex mutex_;
  std::shared_future<Result> running_;            // valid while a scan runs
  KernelLists running_lists_ = KernelLists::one;  // what the scan in flight takes
  std::size_t sharing_ = 0;
};

}  // namespace tidewatch
