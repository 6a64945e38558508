#pragma once

#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <string_view>

#include "commands/port_changes.hpp"
#include "commands/shared_scan.hpp"
#include "page_call/reply.hpp"
#include "platform/platform.hpp"
#include "port_scanner/port_scanner.hpp"
#include "remote/ssh_transport.hpp"

namespace tidewatch {

// The single entry for page calls. dispatch() never blocks: it rejects a name
// the command table does not hold on the caller's thread, or posts the command
// as one task on the pool and returns. Each reply is answered exactly once,
// from the worker that finished the command.
class Dispatcher {
 public:
  // Overlapping calls of the port commands share one scan (see SharedScan).
  // `ssh` reaches the other machines a call names in `host`; without it such
  // calls are refused.
  Dispatcher(asio::thread_pool& pool, Platform& platform, ScanLimits scan_limits = {},
             SshTransport* ssh = nullptr)
      : pool_(pool),
        platform_(platform),
        shared_scan_(platform, scan_limits),
        ssh_(ssh),
        stop_(scan_limits.stop) {}

  void dispatch(std::string_view name, nlohmann::json arguments, Reply reply);

 private:
  asio::thread_pool& pool_;
  Platform& platform_;
  SharedScan shared_scan_;
  PortChanges port_changes_;
  SshTransport* ssh_;
  const StopSignal* stop_;
};

}  // namespace tidewatch
