#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "port_reasons/port_reasons.hpp"

namespace tidewatch {

// The DNAT rules of a ruleset that take one port, and how many DNAT rules
// could not be read well enough to tell (a match on a named set, a target
// from a map, an xtables DNAT target).
struct NftForwards {
  std::vector<Forward> forwards;  // without listeners: the scan knows those
  std::size_t unread = 0;
};

// Reads `nft -j list ruleset` for the DNAT rules whose destination-port
// match takes `port` (or that match every port) and, with `protocol` ("TCP"
// or "UDP"), that protocol. Fails with the reason when the text is not
// nft's JSON.
Expected<NftForwards, std::string> parse_nft_forwards(std::string_view json_text,
                                                      std::uint16_t port,
                                                      const std::optional<std::string>& protocol);

}  // namespace tidewatch
