#pragma once

#include <string_view>

namespace tidewatch {

// The fixed scripts Tidewatch sends to `sh -s` on another machine. Each
// writes the framing parse_remote_output reads, and nothing else on standard
// output. Their arguments are words Tidewatch checked itself (decimal
// numbers, "sudo" or "plain"); nothing a remote program prints reaches them.

// Arguments: "sudo" or "plain". Lists the internet sockets (lsof -i -P -n)
// and the /proc files of every process lsof names.
extern const std::string_view kScanScript;

// Arguments: PID. The /proc files of the process and of each of its
// ancestors up to pid 1.
extern const std::string_view kProcessScript;

// Arguments: PID START ("any" for no start time) "sudo"|"plain". Ends the
// process if it still started at START: SIGTERM, one second, SIGKILL to the
// same process if it has not ended. Refuses pid 1 and its own shell.
extern const std::string_view kKillScript;

}  // namespace tidewatch
