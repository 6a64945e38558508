#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_table.hpp"
#include "port_scanner/port_info.hpp"

namespace tidewatch {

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

  bool operator==(const UnlistedSocket&) const = default;
};

// The sockets of `before` that are still in `after` and that no record
// names, in `after`'s order. Taking only the sockets that lasted from before
// the scan until after it keeps sockets that opened or closed while lsof ran
// from showing up as someone else's.
std::vector<UnlistedSocket> find_unlisted_sockets(const std::vector<KernelSocket>& before,
                                                  const std::vector<KernelSocket>& after,
                                                  const std::vector<PortInfo>& records);

// A JSON array of objects with members port, protocol, state, local_address,
// remote_address (null when none), family and owner.
std::string to_json(const std::vector<UnlistedSocket>& sockets);

}  // namespace tidewatch
