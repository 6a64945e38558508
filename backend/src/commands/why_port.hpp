#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "commands/shared_scan.hpp"
#include "platform/platform.hpp"
#include "port_reasons/port_reasons.hpp"

namespace tidewatch {

// Why a server can or cannot bind `port` here now (`protocol` "TCP" or
// "UDP"; nothing: both): its holders from a scan, the sockets no visible
// descriptor holds, the connections closing on it, the DNAT rules that take
// it, the system's limits on it, and binds tried as this user. Fails with
// the scan's text.
Expected<WhyPort, std::string> why_port(Platform& platform, SharedScan& shared_scan,
                                        std::uint16_t port,
                                        const std::optional<std::string>& protocol);

// The same from a scan taken with both of the kernel's lists: what
// `tidewatch --port N` has already scanned.
Expected<WhyPort, std::string> why_port(Platform& platform, const SharedScan::Result& scanned,
                                        std::uint16_t port,
                                        const std::optional<std::string>& protocol);

}  // namespace tidewatch
