#include "commands/shared_scan.hpp"

#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <type_traits>
#include <vector>

#include "port_scanner/kernel_scanner.hpp"
#include "port_scanner/lsof_scanner.hpp"
#include "text/utf8.hpp"

namespace tidewatch {

namespace {

std::string unknown_scanner(const std::string& asked) {
  // The user's own text, so only made readable and kept short.
  std::string repaired;
  return "unknown TIDEWATCH_SCANNER value '" + shorten_utf8(valid_utf8(asked, repaired), 64) +
         "' (expected lsof or kernel)";
}

bool serves(KernelLists running, KernelLists asked) {
  return running == KernelLists::before_and_after || asked == KernelLists::one;
}

}  // namespace

SharedScan::SharedScan(Platform& platform, ScanLimits limits)
    : choice_(platform.scanner), lsof_(std::make_unique<LsofScanner>(platform, limits)) {
  if (choice_.kind == ScannerChoice::Kind::kernel ||
      choice_.kind == ScannerChoice::Kind::kernel_or_lsof) {
    kernel_ = std::make_unique<KernelScanner>(platform, limits);
  }
}

SharedScan::~SharedScan() = default;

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
  using Kind = ScannerChoice::Kind;
  const auto failed = [lists](std::string text) {
    return std::make_shared<const PortScan>(
        PortListResult::failure("Failed to scan ports: " + std::move(text)),
        SocketListResult(std::vector<KernelSocket>{}),
        SocketListResult(std::vector<KernelSocket>{}), lists);
  };
  if (choice_.kind == Kind::unknown) return failed(unknown_scanner(choice_.asked));
  PortScan scanned = (kernel_ ? kernel_ : lsof_)->scan(lists);
  if (!scanned && choice_.kind == Kind::kernel_or_lsof) {
    // No /proc to walk or no list of the kernel's: lsof may still see.
    scanned = lsof_->scan(lists);
  }
  if (!scanned) return failed(scanned.error());
  return std::make_shared<const PortScan>(std::move(scanned));
}

PortListResult SharedScan::holders(std::uint16_t port, const NamespaceChoice& where) {
  using Kind = ScannerChoice::Kind;
  if (choice_.kind == Kind::unknown) {
    return PortListResult::failure("Failed to scan ports: " + unknown_scanner(choice_.asked));
  }
  auto scanned = (kernel_ ? kernel_ : lsof_)->holders(port, where);
  if (!scanned && choice_.kind == Kind::kernel_or_lsof) scanned = lsof_->holders(port, where);
  if (!scanned) return PortListResult::failure("Failed to scan ports: " + scanned.error());
  return scanned;
}

}  // namespace tidewatch
