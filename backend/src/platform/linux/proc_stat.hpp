#pragma once

#include <optional>
#include <string_view>

#include "platform/process_table.hpp"

namespace tidewatch {

// Reads a process's start time, whether it has ended and its parent from the text of
// /proc/PID/stat; nothing when the text is not in that form.
std::optional<ProcessStatus> parse_proc_stat(std::string_view stat);

}  // namespace tidewatch
