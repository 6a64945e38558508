#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "platform/socket_table.hpp"
#include "port_scanner/port_info.hpp"
#include "port_scanner/unlisted_sockets.hpp"

namespace tidewatch {

// The answer of the two port commands: the records, or the text the page shows.
using PortListResult = Expected<std::vector<PortInfo>, std::string>;

using SocketListResult = Expected<std::vector<KernelSocket>, SystemError>;

// Which of the kernel's socket lists a scan takes.
enum class KernelLists {
  // One: all the records' byte counts and cookies need.
  one,
  // One just before the scan looks at the processes and one just after it
  // has looked at every process: what get_unlisted_sockets needs besides. A
  // socket in both existed all through the look.
  before_and_after,
};

// One scan: its answer, and the kernel's socket lists of this program's own
// network namespace it took, from which get_unlisted_sockets has its
// sockets. With KernelLists::one, the one list is `sockets_after` and
// `sockets_before` is empty. A scanner may keep of the lists only the
// sockets no record holds (the kernel scan does), which is all the unlisted
// sockets are found among; with KernelLists::one it may keep none.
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
  // Sockets of other network namespaces that the scan saw but could not
  // attribute (a namespace this user may not enter).
  std::vector<UnlistedSocket> unlisted_elsewhere;
};

// Which network namespaces a look at one port's holders covers.
struct NamespaceChoice {
  // This program's own namespace only, unless `netns` names another.
  std::optional<std::string> netns;
  bool all = false;
};

// How the machine's sockets and their processes are found. Failures are the
// text after "Failed to scan ports: ".
class PortScanner {
 public:
  virtual ~PortScanner() = default;

  // Every socket a visible process holds, with the lists asked for.
  virtual PortScan scan(KernelLists lists) = 0;

  // The records whose local port is `port` in the namespaces chosen.
  virtual PortListResult holders(std::uint16_t port, const NamespaceChoice& where) = 0;
};

}  // namespace tidewatch
