#include "commands/shared_scan.hpp"

#include <exception>
#include <future>
#include <optional>
#include <system_error>

#include "port_scanner/kernel_figures.hpp"

namespace tidewatch {

SharedScan::Result SharedScan::scan() {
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
    // The kernel's lists cost milliseconds where lsof costs seconds; a list
    // that fails leaves the records without figures, not without an answer.
    // The list before is read on a thread of its own while lsof starts up
    // (loading, reading the mount table) on another core, so it adds
    // nothing to the scan's time but where both run past that start: a
    // socket opened in that moment can count once as unlisted, as with a
    // shared scan. The list after must wait for lsof's end.
    const auto list = [this] { return platform_.sockets.list_sockets(); };
    std::optional<SocketListResult> before;
    std::future<SocketListResult> listing;
    try {
      listing = std::async(std::launch::async, list);
    } catch (const std::system_error&) {
      before = list();  // no thread to be had: the list first, as lsof waits
    }
    auto scanned = scan_ports(platform_.processes, platform_.runner, limits_);
    if (!before) before = listing.get();
    auto after = platform_.sockets.list_sockets();
    if (scanned) {
      static const std::vector<KernelSocket> kNone;
      add_kernel_figures(*scanned, *before ? **before : kNone, after ? *after : kNone);
    } else {
      scanned = PortListResult::failure("Failed to scan ports: " + scanned.error());
    }
    result =
        std::make_shared<const PortScan>(std::move(scanned), std::move(*before), std::move(after));
  } catch (...) {
    // Out of memory, say: everyone waiting hears of it, and the next call starts afresh.
    lock.lock();
    running_ = {};
    lock.unlock();
    promise.set_exception(std::current_exception());
    throw;
  }
  lock.lock();
  running_ = {};
  lock.unlock();
  promise.set_value(result);
  return result;
}

PortListResult SharedScan::holders(std::uint16_t port) {
  auto scanned = scan_port_holders(platform_.processes, platform_.runner, port, limits_);
  if (!scanned) return PortListResult::failure("Failed to scan ports: " + scanned.error());
  return scanned;
}

}  // namespace tidewatch
