#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_table.hpp"
#include "port_scanner/port_info.hpp"

namespace tidewatch {

// Why the scan could not name a socket's process.
enum class UnlistedReason {
  // Another user's, run as an ordinary user: run as administrator, lsof sees it.
  other_user,
  // Out of this program's sight whoever runs it: run as administrator, or the
  // socket's user is the viewer. Its process lives in another PID namespace
  // (a container) that shares this network.
  out_of_sight,
  // In another network namespace that this user may not enter: its sockets
  // are seen from outside, their processes are not.
  other_namespace,
};

// A socket the kernel reports that no record of the scan accounts for:
// ordinarily one held by another user's process, which lsof cannot see into.
struct UnlistedSocket {
  std::uint16_t port = 0;  // by the records' rule
  std::string protocol;
  std::string state;
  std::string local_address;
  std::optional<std::string> remote_address;
  std::string family;
  std::string owner;
  UnlistedReason reason = UnlistedReason::other_user;
  // The network namespace's inode in decimal; nothing where not known.
  std::optional<std::string> netns{};

  bool operator==(const UnlistedSocket&) const = default;
};

// The sockets of `before` that are still in `after` and that no record
// names, in `after`'s order, each with its reason as seen by `viewer_uid`.
// Taking only the sockets that lasted from before the scan until after it
// keeps sockets that opened or closed while lsof ran from showing up as
// someone else's.
std::vector<UnlistedSocket> find_unlisted_sockets(const std::vector<KernelSocket>& before,
                                                  const std::vector<KernelSocket>& after,
                                                  const std::vector<PortInfo>& records,
                                                  std::uint32_t viewer_uid);

// A JSON array of objects with members port, protocol, state, local_address,
// remote_address (null when none), family, owner, reason ("other_user",
// "out_of_sight" or "other_namespace") and netns (null when not known).
std::string to_json(const std::vector<UnlistedSocket>& sockets);

}  // namespace tidewatch
