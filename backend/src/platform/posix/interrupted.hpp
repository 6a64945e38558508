#pragma once

#include <cerrno>

namespace tidewatch {

// Makes a system call again for as long as a signal interrupts it (it fails
// with -1, or any negative result, and errno EINTR), and returns the first
// result that is not such an interruption, with errno as that call left it.
// A call whose arguments must change between tries (a timeout that counts
// down, a time left to sleep) recomputes them inside `call`.
template <class Call>
auto retry_interrupted(Call&& call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace tidewatch
