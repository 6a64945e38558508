/*
 * Runs the scripts on a host through SshTransport and turns the parsed answers into port records,
 * a process table or an error text. A scan builds a process table from the /proc files and passes
 * lsof's text through the parser into a join over that table, and the query for one port filters
 * the result of a full scan.
 */
#include "remote/remote_work.hpp"

#include "platform/process_snapshot.hpp"
#include "port_scanner/lsof_parser.hpp"
#include "port_scanner/port_scanner.hpp"
#include "remote/remote_scripts.hpp"
#include "text/numbers.hpp"

namespace tidewatch {
namespace {

// A connection failure is a whole sentence that names the host and is shown as it is. Other
// failures are only a cause, so `the answer was cut short` becomes `Failed to scan ports on web:
// the answer was cut short`.
std::string describe_failure(const RemoteFailure& failure, const std::string& prefix) {
  return failure.connection ? failure.text : prefix + failure.text;
}

std::string sudo_word(const RemoteTarget& target) { return target.sudo ? "sudo" : "plain"; }

}  // namespace

Expected<std::vector<PortInfo>, std::string> scan_remote_ports(SshTransport& transport,
                                                               const RemoteTarget& target,
                                                               const RemoteLimits& limits) {
  using Result = Expected<std::vector<PortInfo>, std::string>;
  const std::string prefix = "Failed to scan ports on " + target.host.name + ": ";
  auto output = transport.run_script(target.host, kScanScript, {sudo_word(target)}, limits);
  if (!output) return Result::failure(describe_failure(output.error(), prefix));
  // run_script has already turned a missing lsof and a refused sudo into failures, so no status
  // here means the answer ended without an L record.
  if (!output->lsof_status) return Result::failure(prefix + "lsof did not run");
  // As a local scan: 1 is also how lsof says it found nothing.
  if (*output->lsof_status > 1) {
    return Result::failure(prefix + "lsof exited with status " +
                           std::to_string(*output->lsof_status));
  }
  const auto table = process_table_from_proc_files(std::move(output->processes));
  ProcessSnapshot snapshot(*table);
  ProcessJoin join(snapshot);
  // The callback holds `join` by reference, so `join` must be declared before the parser and
  // outlive it. The records are taken after finish(), so a line handed over as late as that still
  // counts.
  LsofOutputParser parser([&join](SocketLine&& line) { join.add(std::move(line)); });
  parser.feed(output->lsof_output);
  parser.finish();
  std::vector<PortInfo> records = join.take();
  mark_socket_activation(records);
  return records;
}

// Costs as much as a full scan and fails with the same texts. A port nobody holds gives an empty
// list, not a failure.
Expected<std::vector<PortInfo>, std::string> scan_remote_port_holders(SshTransport& transport,
                                                                      const RemoteTarget& target,
                                                                      std::uint16_t port,
                                                                      const RemoteLimits& limits) {
  auto records = scan_remote_ports(transport, target, limits);
  if (!records) return records;
  std::erase_if(*records, [port](const PortInfo& record) {
    return local_port(record.local_address) != port;
  });
  return records;
}

Expected<std::unique_ptr<ProcessTable>, std::string> read_remote_process(SshTransport& transport,
                                                                         const RemoteTarget& target,
                                                                         Pid pid) {
  using Result = Expected<std::unique_ptr<ProcessTable>, std::string>;
  auto output = transport.run_script(target.host, kProcessScript, {std::to_string(pid)},
                                     RemoteLimits{.time_limit = std::chrono::seconds(10),
                                                  .output_limit = std::size_t{16} * 1024 * 1024});
  if (!output) {
    return Result::failure(describe_failure(
        output.error(),
        "Failed to read process " + std::to_string(pid) + " on " + target.host.name + ": "));
  }
  return process_table_from_proc_files(std::move(output->processes));
}

// PIDs 0 and 1 and a start time that is not decimal are refused before anything is sent: `kill 0`
// would signal kill's own process group, and pid 1 is the init process.
std::optional<std::string> kill_remote_process(SshTransport& transport, const RemoteTarget& target,
                                               Pid pid,
                                               const std::optional<StartTime>& start_time) {
  const std::string failed =
      "Failed to kill process with PID: " + std::to_string(pid) + " on " + target.host.name;
  // Only numbers travel as the script's arguments.
  if (pid == 0 || pid == 1 || (start_time && !is_decimal(*start_time))) return failed;
  // The time limit has to cover the script's one-second pause between the signals. Without a start
  // time the script accepts whichever process holds the PID when it looks.
  auto output = transport.run_script(
      target.host, kKillScript,
      {std::to_string(pid), start_time ? *start_time : "any", sudo_word(target)},
      RemoteLimits{.time_limit = std::chrono::seconds(10), .output_limit = 65536});
  if (!output) {
    const RemoteFailure& failure = output.error();
    return failure.connection ? failure.text : failed + " (" + failure.text + ")";
  }
  // An answer without a K record becomes the empty string, which matches no result below and
  // reaches the last return.
  const std::string result = output->kill_result.value_or("");
  if (result == "DONE") return std::nullopt;
  if (result == "STALE")
    return failed + " (it has ended and its PID now belongs to another process)";
  if (result == "FAILED") return failed + " (" + output->kill_text + ")";
  if (result == "GONE" || result == "REFUSED") return failed;
  return failed + " (the host gave no answer)";
}

}  // namespace tidewatch
