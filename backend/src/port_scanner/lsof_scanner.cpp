#include "port_scanner/lsof_scanner.hpp"

#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <type_traits>
#include <unordered_map>

#include "port_scanner/kernel_figures.hpp"
#include "port_scanner/run_beside.hpp"

namespace tidewatch {

PortScan LsofScanner::scan(KernelLists lists) {
  // The kernel's lists cost milliseconds where lsof costs seconds; a list
  // that fails leaves the records without figures, not without an answer.
  const auto list = [this] { return platform_.sockets.list_sockets(); };
  std::unique_ptr<SocketLook> before_look;
  std::future<SocketListResult> before;
  std::future<SocketListResult> after;
  PortListResult scanned = [&] {
    if (lists == KernelLists::one) {
      // Figures and cookies are as good from a list taken while lsof starts,
      // which then runs beside lsof instead of adding its time to the scan's.
      after = run_beside(list);
      return scan_ports(platform_.processes, platform_.runner, limits_);
    }
    // The list before must be complete before lsof starts: a socket that
    // appears in both lists then existed all through lsof's run, which is
    // what lets a socket lsof did not name count as unlisted. Only the look
    // must come first; its sockets are written out in lsof's form while lsof
    // runs.
    before_look = platform_.sockets.look();
    before = run_beside([&before_look] { return before_look->sockets(); });
    // The list after may begin once lsof has looked at every process, as it
    // starts writing: it then costs nothing but where it outlasts lsof's
    // writing and the parsing of it, which it runs beside, instead of coming
    // after both.
    return scan_ports(platform_.processes, platform_.runner, limits_,
                      [&] { after = run_beside(list); });
  }();
  SocketListResult listed_before =
      before.valid() ? before.get() : SocketListResult(std::vector<KernelSocket>{});
  SocketListResult listed_after = after.valid() ? after.get() : list();
  if (scanned) {
    static const std::vector<KernelSocket> kNone;
    add_kernel_figures(*scanned, listed_before ? *listed_before : kNone,
                       listed_after ? *listed_after : kNone);
    add_netns(*scanned);
  }
  return PortScan(std::move(scanned), std::move(listed_before), std::move(listed_after), lists);
}

PortListResult LsofScanner::holders(std::uint16_t port, const NamespaceChoice& where) {
  auto scanned = scan_port_holders(platform_.processes, platform_.runner, port, limits_);
  if (!scanned) return scanned;
  add_netns(*scanned);
  // lsof lists only sockets of this program's own namespace, whichever
  // namespace their process has moved to since.
  if (where.netns && !where.all) {
    const auto own = platform_.namespaces.own();
    if (!own || *where.netns != std::to_string(*own)) scanned->clear();
  }
  return scanned;
}

void LsofScanner::add_netns(std::vector<PortInfo>& records) {
  // lsof shows only sockets of this program's own namespace: that is the
  // namespace of every record, whatever namespace its process is in.
  const auto own = platform_.namespaces.own();
  if (!own) return;
  const std::string text = std::to_string(*own);
  for (PortInfo& record : records) record.netns = text;
}

}  // namespace tidewatch
