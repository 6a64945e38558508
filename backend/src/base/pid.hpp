#pragma once

#include <cstdint>

namespace tidewatch {

// A process id as the page sends it and lsof prints it: 0 to 4294967295.
// Unsigned, unlike pid_t, so every number the page may send has a value here;
// the values kill(2) would read as a process group are refused where signals
// are sent.
using Pid = std::uint32_t;

}  // namespace tidewatch
