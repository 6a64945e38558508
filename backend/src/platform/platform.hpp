#pragma once

#include "platform/process_table.hpp"
#include "platform/program_runner.hpp"
#include "platform/signals.hpp"
#include "platform/socket_table.hpp"

namespace tidewatch {

// The operating-system services the commands use. Tests hand the commands a
// Platform made of fakes where a real process would be slow or unsafe.
struct Platform {
  ProcessTable& processes;
  ProgramRunner& runner;
  Signaller& signaller;
  SocketTable& sockets;
};

// The real services of the machine the program runs on.
Platform& system_platform();

}  // namespace tidewatch
