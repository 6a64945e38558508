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
#include "port_scanner/port_scan.hpp"
#include "port_scanner/port_scanner.hpp"

namespace tidewatch {

// Runs the scans of the port commands, one at a time. A call that comes while
// a scan runs waits for that scan and shares its result instead of starting
// another: the page's first load, a click on Refresh and a timer tick often
// overlap, and each scan costs a good part of a second on a busy machine. A
// scan with both lists serves a call that asks for one; a call that asks for
// both waits for a scan with one to end and then runs its own.
class SharedScan {
 public:
  using Result = std::shared_ptr<const PortScan>;

  // Scans as `platform.scanner` says.
  explicit SharedScan(Platform& platform, ScanLimits limits = {});
  ~SharedScan();
  SharedScan(const SharedScan&) = delete;
  SharedScan& operator=(const SharedScan&) = delete;

  // Blocks until the scan in flight, or a new one, ends. The scan has at
  // least the lists asked for.
  Result scan(KernelLists lists);

  // A scan of the one port's holders, with the same limits, in the
  // namespaces chosen. Never shared: it asks for a moment later than any
  // scan in flight.
  PortListResult holders(std::uint16_t port, const NamespaceChoice& where = {});

  // How many calls wait for the scan in flight besides the one running it,
  // whether to share it or to run their own once it ends.
  std::size_t sharing() const {
    const std::lock_guard lock(mutex_);
    return sharing_;
  }

 private:
  Result run(KernelLists lists);

  ScannerChoice choice_;
  std::unique_ptr<PortScanner> kernel_;  // for the kernel's scans
  std::unique_ptr<PortScanner> lsof_;    // for lsof's, and where the kernel's cannot run
  mutable std::mutex mutex_;
  std::shared_future<Result> running_;            // valid while a scan runs
  KernelLists running_lists_ = KernelLists::one;  // what the scan in flight takes
  std::size_t sharing_ = 0;
};

}  // namespace tidewatch
