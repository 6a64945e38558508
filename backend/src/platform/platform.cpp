/*
 * Gathers the system's services into one shared Platform, built on the first call, so
 * TIDEWATCH_SCANNER is read once and later changes to it go unnoticed.
 */
#include "platform/platform.hpp"

#include <cstdlib>

namespace tidewatch {

ScannerChoice ScannerChoice::from_environment() {
  const char* asked = std::getenv("TIDEWATCH_SCANNER");
  if (asked == nullptr || *asked == '\0') {
#ifdef __linux__
    return {Kind::kernel_or_lsof, {}};
#else
    // Elsewhere lsof is the scan; the kernel's own is Linux's.
    return {Kind::lsof, {}};
#endif
  }
  // The match is exact: "LSOF" gives `unknown` with that text kept in `asked`, not the default.
  const std::string name(asked);
  if (name == "lsof") return {Kind::lsof, name};
  if (name == "kernel") return {Kind::kernel, name};
  return {Kind::unknown, name};
}

Platform& system_platform() {
  // Values follow Platform's member order; `port_probe`, left out at the end, takes its default
  // initializer.
  static Platform platform{system_process_table(),
                           system_program_runner(),
                           system_signaller(),
                           system_socket_table(),
                           system_socket_owners(),
                           system_network_namespaces(),
                           ScannerChoice::from_environment()};
  return platform;
}

}  // namespace tidewatch
