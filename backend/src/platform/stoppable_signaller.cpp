/*
 * Swaps the plain grace wait for one that unwinds the caller by exception on a stop.
 */
#include "platform/stoppable_signaller.hpp"

#include <chrono>
#include <stdexcept>

namespace tidewatch {

void StoppableSignaller::wait_before_kill() {
  if (stop_.wait_for(std::chrono::seconds(1))) {
    throw std::runtime_error("the termination was abandoned as the application closes");
  }
}

}  // namespace tidewatch
