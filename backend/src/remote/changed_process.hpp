#pragma once

#include <optional>
#include <string_view>

#include "platform/process_table.hpp"

namespace tidewatch {

// The start_time of a record whose pid held another process after the scan
// than before it: a process that held the socket may have ended and its pid
// gone to a newcomer, so no start time names the holder. The page passes it
// back unchanged, and kill_process_by_pid refuses it rather than taking it
// for "no check", which a missing start time means. Not decimal, so it never
// equals a real start time.
inline constexpr std::string_view kChangedDuringScan = "changed-during-scan";

inline bool changed_during_scan(const std::optional<StartTime>& start_time) {
  return start_time && *start_time == kChangedDuringScan;
}

// The reason kill_process_by_pid gives for it, after "Failed to kill process
// with PID: N".
inline constexpr std::string_view kChangedDuringScanReason =
    "the process changed during the scan; scan again";

}  // namespace tidewatch
