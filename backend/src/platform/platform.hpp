#pragma once

#include <string>

#include "platform/network_namespaces.hpp"
#include "platform/port_probe.hpp"
#include "platform/process_table.hpp"
#include "platform/program_runner.hpp"
#include "platform/signals.hpp"
#include "platform/socket_owners.hpp"
#include "platform/socket_table.hpp"

namespace tidewatch {

// How the ports' holders are found.
struct ScannerChoice {
  enum class Kind {
    lsof,    // lsof's lines, with the kernel's lists beside them
    kernel,  // the kernel's socket lists joined with the processes' descriptors
    // The kernel's, and lsof where the kernel's cannot run (no /proc, no
    // netlink): what a user gets unless they ask for one.
    kernel_or_lsof,
    unknown,  // asked for by a name no scanner has: every scan fails
  };
  Kind kind = Kind::lsof;
  std::string asked;  // the name asked for, for `unknown`

  // From TIDEWATCH_SCANNER ("lsof" or "kernel"; unset or empty: the default).
  static ScannerChoice from_environment();
};

// The operating-system services the commands use. Tests hand the commands a
// Platform made of fakes where a real process would be slow or unsafe; such
// a Platform scans through its runner's lsof unless it chooses otherwise.
struct Platform {
  ProcessTable& processes;
  ProgramRunner& runner;
  Signaller& signaller;
  SocketTable& sockets;
  SocketOwners& owners = system_socket_owners();
  NetworkNamespaces& namespaces = system_network_namespaces();
  ScannerChoice scanner{};
  PortProbe& port_probe = system_port_probe();
};

// The real services of the machine the program runs on.
Platform& system_platform();

}  // namespace tidewatch
