#pragma once

#include <algorithm>
#include <thread>

namespace tidewatch {

// Workers for the command pool: blocking commands (a scan, the one-second wait
// of a termination) each hold a worker, so keep twice as many as the cores,
// and at least four.
inline unsigned default_worker_count() {
  return std::max(4U, 2 * std::thread::hardware_concurrency());
}

}  // namespace tidewatch
