/*
 * Lets one port scan run at a time: the first caller scans on its own thread, and callers that
 * arrive meanwhile wait on its shared future and get the same result or exception.
 */
#include "commands/port_scans.hpp"

#include <exception>

namespace tidewatch {

PortScans::Result PortScans::scan() {
  std::unique_lock lock(mutex_);
  if (running_.valid()) {
    const std::shared_future<Result> running = running_;
    ++sharing_;
    lock.unlock();
    running.wait();
    lock.lock();
    --sharing_;
    lock.unlock();
    return running.get();
  }
  std::promise<Result> promise;
  running_ = promise.get_future().share();
  lock.unlock();

  Result result;
  try {
    auto scanned = scan_ports(platform_.processes, platform_.runner, limits_);
    if (!scanned) scanned = PortListResult::failure("Failed to scan ports: " + scanned.error());
    result = std::make_shared<const PortListResult>(std::move(scanned));
  } catch (...) {
    // Out of memory, say: everyone waiting hears of it, and the next call starts afresh.
    lock.lock();
    running_ = {};
    lock.unlock();
    promise.set_exception(std::current_exception());
    throw;
  }
  lock.lock();
  // Cleared before the promise is fulfilled, so a call made once the waiters wake starts a new
  // scan.
  running_ = {};
  lock.unlock();
  promise.set_value(result);
  return result;
}

}  // namespace tidewatch
