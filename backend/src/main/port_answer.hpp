#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "commands/shared_scan.hpp"
#include "platform/platform.hpp"
#include "port_scanner/port_info.hpp"
#include "port_scanner/unlisted_sockets.hpp"
#include "remote/remote_work.hpp"
#include "remote/ssh_transport.hpp"

namespace tidewatch {

// Exit statuses of `tidewatch --port N`, for scripts that ask whether a port
// is taken before they bind it.
inline constexpr int kPortHeld = 0;
inline constexpr int kPortFree = 1;
inline constexpr int kPortAnswerFailed = 2;

// Who holds one local port.
struct PortHolders {
  // The sockets bound to the port here, listeners first, otherwise in the
  // scan's order. A connection to a far port of that number is not one.
  std::vector<PortInfo> records;
  // Sockets on the port the kernel lists but the scan could not attribute:
  // as an ordinary user, other users' (lsof cannot see their processes).
  std::vector<UnlistedSocket> unlisted;
  // The sockets bound to the port in other network namespaces (containers,
  // sandboxed services): they keep no bind here from working, so they are
  // told after the others and do not make the port held.
  std::vector<PortInfo> elsewhere;

  bool held() const { return !records.empty() || !unlisted.empty(); }
};

// Scans and keeps what holds `port`; fails with the text to show.
Expected<PortHolders, std::string> find_port_holders(Platform& platform, SharedScan& shared_scan,
                                                     std::uint16_t port);
// The same from a scan taken with both of the kernel's lists.
Expected<PortHolders, std::string> find_port_holders(Platform& platform,
                                                     const SharedScan::Result& scanned,
                                                     std::uint16_t port);

// The aligned table a person reads: protocol, local and remote address,
// state, pid and process, one socket a line under a heading; then a line for
// the sockets that could not be attributed, or "nothing holds port N"; then
// the holders in other network namespaces, under a line naming each.
// Control characters in names are written as \xNN, so a process cannot send
// escape sequences to the terminal through its name. `colour` adds ANSI
// colours for a terminal.
std::string format_port_table(std::uint16_t port, const PortHolders& holders, bool colour);

// Whether to colour what goes to this file descriptor: only a terminal, and
// never when NO_COLOR is set to anything but the empty text.
bool wants_colour(int fd);

// Answers `tidewatch --port N [--json]`: the table (or with `json` the
// records as the port commands give them, a JSON array) on `out`, errors and
// with `json` the note on unattributed sockets on `err`. Returns the exit
// status: kPortHeld, kPortFree or kPortAnswerFailed.
int answer_port(Platform& platform, std::uint16_t port, bool json, bool colour, std::ostream& out,
                std::ostream& err);

// The same for another machine's port (`--host H`), through `transport`.
// There is no kernel list of that machine to compare with, so no note on
// sockets the scan could not attribute.
int answer_remote_port(SshTransport& transport, const RemoteTarget& target, std::uint16_t port,
                       bool json, bool colour, std::ostream& out, std::ostream& err);

}  // namespace tidewatch
