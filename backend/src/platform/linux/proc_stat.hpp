#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_table.hpp"

namespace tidewatch {

// Reads a process's start time, whether it has ended and its parent from the text of
// /proc/PID/stat; nothing when the text is not in that form.
std::optional<ProcessStatus> parse_proc_stat(std::string_view stat);

// The argument list from the text of /proc/PID/cmdline (NUL-separated), each
// argument made valid UTF-8.
std::vector<std::string> parse_proc_cmdline(std::string_view cmdline);

// The process's name from the text of /proc/PID/comm, made valid UTF-8. The
// kernel keeps 15 bytes of the name (TASK_COMM_LEN - 1); when it looks cut,
// the program's own file name from `arguments` says the rest.
std::string whole_name_from_comm(std::string_view comm, const std::vector<std::string>& arguments);

// The name field of /proc/PID/stat (the comm, in parentheses); nothing when
// the text is not in that form.
std::optional<std::string_view> comm_from_proc_stat(std::string_view stat);

}  // namespace tidewatch
