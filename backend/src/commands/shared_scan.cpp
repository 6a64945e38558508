#include "commands/shared_scan.hpp"

#include <exception>
#include <future>
#include <memory>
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
    // The list before must be complete before lsof starts: a socket that
    // appears in both lists then existed all through lsof's run, which is
    // what lets a socket lsof did not name count as unlisted.
    std::unique_ptr<SocketLook> before_look = platform_.sockets.look();
    // Only the look must come first; its sockets are written out in lsof's
    // form on a thread of their own while lsof runs.
    const auto write_before = [&before_look] { return before_look->sockets(); };
    std::future<SocketListResult> writing;
    std::optional<SocketListResult> written;
    try {
      writing = std::async(std::launch::async, write_before);
    } catch (const std::system_error&) {
      written = write_before();  // no thread to be had: before lsof starts, then
    }
    // The list after may begin once lsof has looked at every process, as it
    // starts writing: it then costs nothing but where it outlasts lsof's
    // writing and the parsing of it, which it runs beside on a thread of its
    // own, instead of coming after both.
    const auto list = [this] { return platform_.sockets.list_sockets(); };
    std::future<SocketListResult> listing;
    std::optional<SocketListResult> listed;
    auto scanned = scan_ports(platform_.processes, platform_.runner, limits_, [&] {
      try {
        listing = std::async(std::launch::async, list);
      } catch (const std::system_error&) {
        listed = list();  // no thread to be had: the list now, lsof waiting on its pipe
      }
    });
    SocketListResult after = listed ? std::move(*listed) : listing.get();
    SocketListResult before = written ? std::move(*written) : writing.get();
    if (scanned) {
      static const std::vector<KernelSocket> kNone;
      add_kernel_figures(*scanned, before ? *before : kNone, after ? *after : kNone);
    } else {
      scanned = PortListResult::failure("Failed to scan ports: " + scanned.error());
    }
    result =
        std::make_shared<const PortScan>(std::move(scanned), std::move(before), std::move(after));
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
