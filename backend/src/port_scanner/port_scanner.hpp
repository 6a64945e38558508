#pragma once

#include <vector>

#include "platform/child_process.hpp"
#include "base/expected.hpp"
#include "platform/process_table.hpp"
#include "platform/system_error.hpp"
#include "port_scanner/port_info.hpp"

namespace tidewatch {

// Lists the machine's internet sockets with the processes that hold them, in
// lsof's order. Fails only when lsof cannot be started, read or waited for;
// lsof's exit status and anything it writes to standard error are ignored.
Expected<std::vector<PortInfo>, SystemError> scan_ports(ProcessTable& processes,
                                                        ProgramRunner& runner);

}  // namespace tidewatch
