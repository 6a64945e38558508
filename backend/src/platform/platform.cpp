/*
 * Binds the machine's real services into one Platform, built on the first call.
 */
#include "platform/platform.hpp"

namespace tidewatch {

Platform& system_platform() {
  static Platform platform{system_process_table(), system_program_runner(), system_signaller(),
                           system_socket_table()};
  return platform;
}

}  // namespace tidewatch
