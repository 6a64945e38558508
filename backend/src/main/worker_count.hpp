#pragma once

#include <algorithm>
#include <thread>

namespace tidewatch {

// Workers for the command pool: blocking commands (a scan, the one-second wait
// of a termination) each hold a worker, so keep a few more than the cores.
inline unsigned default_worker_count() {
  return std::max(4U, 2 * std::thread::hardware_concurrency());
}

}  // namespace tidewatch
