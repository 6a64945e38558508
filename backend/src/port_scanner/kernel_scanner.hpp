#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform.hpp"
#include "port_scanner/kernel_join.hpp"
#include "port_scanner/port_scan.hpp"
#include "port_scanner/port_scanner.hpp"

namespace tidewatch {

// The scan from the kernel itself: the sockets of every network namespace a
// process lives in, from sock_diag dumps, joined with the descriptors of
// every process in the process table. Runs no program, but for a container
// runtime's `inspect` the first time a container's namespace is seen.
class KernelScanner final : public PortScanner {
 public:
  KernelScanner(Platform& platform, ScanLimits limits) : platform_(platform), limits_(limits) {}

  PortScan scan(KernelLists lists) override;
  PortListResult holders(std::uint16_t port, const NamespaceChoice& where) override;

 private:
  struct Joined {
    std::vector<PortInfo> records;
    std::vector<UnlistedSocket> unlisted_elsewhere;
  };
  // The records of the walk, from `own_sockets` and the lists of the other
  // namespaces its processes live in.
  Expected<Joined, std::string> join(const OwnerWalk& walk, std::optional<std::uint64_t> own,
                                     const SocketListing& own_sockets);
  std::string container_name(const std::string& runtime, const std::string& id);

  Platform& platform_;
  ScanLimits limits_;
  std::mutex names_mutex_;
  ContainerNames container_names_;  // "" where the runtime did not answer
};

}  // namespace tidewatch
