#pragma once

#include "platform/platform.hpp"
#include "port_scanner/port_scan.hpp"
#include "port_scanner/port_scanner.hpp"

namespace tidewatch {

// The scan through `lsof -i -P -n`, with the kernel's lists of this
// program's own network namespace beside it for the byte counts, cookies
// and unlisted sockets. lsof sees no socket of another network namespace.
class LsofScanner final : public PortScanner {
 public:
  LsofScanner(Platform& platform, ScanLimits limits) : platform_(platform), limits_(limits) {}

  PortScan scan(KernelLists lists) override;
  PortListResult holders(std::uint16_t port, const NamespaceChoice& where) override;

 private:
  void add_netns(std::vector<PortInfo>& records);

  Platform& platform_;
  ScanLimits limits_;
};

}  // namespace tidewatch
