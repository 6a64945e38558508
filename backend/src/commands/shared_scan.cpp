#include "commands/shared_scan.hpp"

#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <type_traits>
#include <vector>

#include "port_scanner/kernel_figures.hpp"

namespace tidewatch {

namespace {

// `work` on a thread of its own, or done at once where no thread is to be had.
template <typename Work>
std::future<std::invoke_result_t<Work>> beside(const Work& work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    std::promise<std::invoke_result_t<Work>> done;
    done.set_value(work());
    return done.get_future();
  }
}

bool serves(KernelLists running, KernelLists asked) {
  return running == KernelLists::before_and_after || asked == KernelLists::one;
}

}  // namespace

SharedScan::Result SharedScan::scan(KernelLists lists) {
  std::unique_lock lock(mutex_);
  while (running_.valid()) {
    const std::shared_future<Result> running = running_;
    const bool shared = serves(running_lists_, lists);
    ++sharing_;
    lock.unlock();
    running.wait();
    lock.lock();
    --sharing_;
    if (shared) {
      lock.unlock();
      return running.get();
    }
    // A caller that waited beside this one may have started the next scan.
  }
  std::promise<Result> promise;
  running_ = promise.get_future().share();
  running_lists_ = lists;
  lock.unlock();

  Result result;
  try {
    result = run(lists);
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

SharedScan::Result SharedScan::run(KernelLists lists) {
  // The kernel's lists cost milliseconds where lsof costs seconds; a list
  // that fails leaves the records without figures, not without an answer.
  const auto list = [this] { return platform_.sockets.list_sockets(); };
  std::unique_ptr<SocketLook> before_look;
  std::future<SocketListResult> before;
  std::future<SocketListResult> after;
  PortListResult scanned = [&] {
    if (lists == KernelLists::one) {
      // Figures and cookies are as good from a list taken while lsof starts,
      // which then runs beside lsof instead of adding its time to the scan's.
      after = beside(list);
      return scan_ports(platform_.processes, platform_.runner, limits_);
    }
    // The list before must be complete before lsof starts: a socket that
    // appears in both lists then existed all through lsof's run, which is
    // what lets a socket lsof did not name count as unlisted. Only the look
    // must come first; its sockets are written out in lsof's form while lsof
    // runs.
    before_look = platform_.sockets.look();
    before = beside([&before_look] { return before_look->sockets(); });
    // The list after may begin once lsof has looked at every process, as it
    // starts writing: it then costs nothing but where it outlasts lsof's
    // writing and the parsing of it, which it runs beside, instead of coming
    // after both.
    return scan_ports(platform_.processes, platform_.runner, limits_,
                      [&] { after = beside(list); });
  }();
  SocketListResult listed_before =
      before.valid() ? before.get() : SocketListResult(std::vector<KernelSocket>{});
  SocketListResult listed_after = after.valid() ? after.get() : list();
  if (scanned) {
    static const std::vector<KernelSocket> kNone;
    add_kernel_figures(*scanned, listed_before ? *listed_before : kNone,
                       listed_after ? *listed_after : kNone);
  } else {
    scanned = PortListResult::failure("Failed to scan ports: " + scanned.error());
  }
  return std::make_shared<const PortScan>(std::move(scanned), std::move(listed_before),
                                          std::move(listed_after), lists);
}

PortListResult SharedScan::holders(std::uint16_t port) {
  auto scanned = scan_port_holders(platform_.processes, platform_.runner, port, limits_);
  if (!scanned) return PortListResult::failure("Failed to scan ports: " + scanned.error());
  return scanned;
}

}  // namespace tidewatch
