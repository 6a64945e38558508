#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/platform.hpp"
#include "port_reasons/port_reasons.hpp"

namespace tidewatch {

// Exit statuses of `tidewatch --why N`: whether a server can bind the port
// now, for scripts that ask before they start one.
inline constexpr int kWhyFree = 0;
inline constexpr int kWhyBusy = 1;
inline constexpr int kWhyFailed = 2;

// Answers `tidewatch --why N [--protocol tcp|udp] [--json]`: the findings'
// lines (or with `json` why_port's object) on `out`, a failure on `err`.
int answer_why(Platform& platform, std::uint16_t port, const std::optional<std::string>& protocol,
               bool json, bool colour, std::ostream& out, std::ostream& err);

// The one line `tidewatch --port N` adds when no process here holds the
// port: the cause when a server cannot bind it, or a forward that takes its
// traffic elsewhere; empty when there is nothing to add.
std::string why_note(const WhyPort& why);

}  // namespace tidewatch
