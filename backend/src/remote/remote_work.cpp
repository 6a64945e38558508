/*
 * Scans another machine's ports, reads one of its processes and kills one, each by running a fixed
 * script over an SshTransport and turning the parsed answer into records, a process table or a
 * text for the page. A scan looks for reasons to reject the answer before it joins lsof's lines
 * with the /proc data, then compares start times with those noted before lsof ran. A later kill
 * passes the start time back, so that the host can tell whether the PID still names the same
 * process.
 */
#include "remote/remote_work.hpp"

#include <algorithm>

#include "platform/process_snapshot.hpp"
#include "port_scanner/lsof_parser.hpp"
#include "port_scanner/port_scanner.hpp"
#include "remote/changed_process.hpp"
#include "remote/remote_scripts.hpp"
#include "text/numbers.hpp"
#include "text/printable.hpp"
#include "text/utf8.hpp"

namespace tidewatch {
namespace {

// A connection failure is already a whole sentence that names the host, so it stands alone; any
// other is a fragment, such as "the answer was larger than 16 MiB", and needs the prefix to say
// what failed.
std::string describe_failure(const RemoteFailure& failure, const std::string& prefix) {
  return failure.connection ? failure.text : prefix + failure.text;
}

std::string sudo_word(const RemoteTarget& target) { return target.sudo ? "sudo" : "plain"; }

std::string sudo_refusal(const RemoteTarget& target, std::string_view program) {
  return "sudo on " + target.host.name + " needs a password; allow it without one for " +
         std::string(program) + " or turn off sudo for this host";
}

// lsof writes its heading first, then socket lines; output of another form
// (a wrapper's words, a different program) would otherwise read as "no
// sockets". The first line that is neither, printable; nothing when all is
// lsof's.
std::optional<std::string> unreadable_line(std::string_view output) {
  if (output.empty()) return std::nullopt;
  const std::string_view first = output.substr(0, output.find('\n'));
  if (!first.starts_with("COMMAND ")) return printable(shorten_utf8(first, 120));
  bool any_read = false;
  std::optional<std::string_view> unread;
  // The min matters when the heading has no newline: 30 bytes of output that are all heading leave
  // an empty rest, where substr(31) would throw.
  std::string_view rest = output.substr(std::min(first.size() + 1, output.size()));
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(line.size() + 1, rest.size()));
    std::string repaired;
    if (parse_lsof_line(valid_utf8(line, repaired))) {
      any_read = true;
    } else if (!unread) {
      unread = line;
    }
  }
  // lsof lists some sockets in forms the scan passes over; only output of
  // which nothing reads is taken for another program's.
  if (any_read || !unread) return std::nullopt;
  return printable(shorten_utf8(*unread, 120));
}

// A process whose pid held another one before lsof looked: the records
// cannot say which of the two held the socket. One that has ended since
// keeps the start time it had, so that a kill still checks it.
void mark_changed_processes(std::vector<PortInfo>& records,
                            const std::unordered_map<Pid, StartTime>& before) {
  // A PID with no earlier start time keeps what the join found. With 500 noted before lsof, a
  // record without a start time gets 500, one with 500 stays as it is, and one with 740 gets the
  // marker that kill_remote_process refuses.
  for (PortInfo& record : records) {
    const auto earlier = before.find(record.pid);
    if (earlier == before.end()) continue;
    if (!record.start_time) {
      record.start_time = earlier->second;
    } else if (*record.start_time != earlier->second) {
      record.start_time = std::string(kChangedDuringScan);
    }
  }
}

}  // namespace

Expected<std::vector<PortInfo>, std::string> scan_remote_ports(SshTransport& transport,
                                                               const RemoteTarget& target,
                                                               const RemoteLimits& limits) {
  using Result = Expected<std::vector<PortInfo>, std::string>;
  const std::string prefix = "Failed to scan ports on " + target.host.name + ": ";
  // The host ends lsof before this side gives up, so that the answer says
  // why; its output stops at half the cap, leaving room for the /proc files.
  const auto seconds = std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit).count());
  const std::size_t cap = std::max<std::size_t>(limits.output_limit / 2, 1);
  // A time_limit under one second is sent as 1, since the cast alone would turn 900 ms into 0.
  auto output = transport.run_script(
      target.host, kScanScript, {sudo_word(target), std::to_string(seconds), std::to_string(cap)},
      limits);
  if (!output) return Result::failure(describe_failure(output.error(), prefix));
  if (output->lsof_missing) return Result::failure("lsof is not installed on " + target.host.name);
  if (output->sudo_refused) return Result::failure(sudo_refusal(target, "lsof"));
  if (output->no_temporary_directory) {
    return Result::failure(prefix + "the host cannot make a temporary directory (mktemp -d)");
  }
  if (output->lsof_time_limit) {
    return Result::failure(prefix + "lsof did not finish within " +
                           std::to_string(*output->lsof_time_limit) + " seconds");
  }
  if (!output->lsof_status) return Result::failure(prefix + "lsof did not run");
  // Output that reached the cap may have been cut there, so it is refused whole rather than shown
  // as a shorter list of sockets. An output_limit of 64 MiB gives a cap of 32 MiB, the figure in
  // the text.
  if (output->lsof_bytes >= cap) {
    return Result::failure(prefix + "lsof wrote more than " +
                           std::to_string(cap / (std::size_t{1024} * 1024)) + " MiB");
  }
  // As a local scan: 1 is also how lsof says it found nothing.
  if (*output->lsof_status > 1) {
    return Result::failure(prefix + "lsof exited with status " +
                           std::to_string(*output->lsof_status));
  }
  // Status 1 with no output passes this check as well as the one above, and ends as a successful
  // empty list.
  if (const auto line = unreadable_line(output->lsof_output)) {
    return Result::failure(target.host.name +
                           "'s lsof wrote output Tidewatch cannot read: " + *line);
  }
  // Only the processes are moved out; start_times_before is still read below. The table is
  // declared first so that it outlives the snapshot and the join built on it.
  const auto table = process_table_from_proc_files(std::move(output->processes));
  ProcessSnapshot snapshot(*table);
  ProcessJoin join(snapshot);
  LsofOutputParser parser([&join](SocketLine&& line) { join.add(std::move(line)); });
  parser.feed(output->lsof_output);
  parser.finish();
  std::vector<PortInfo> records = join.take();
  mark_socket_activation(records);
  // Needs the start times the join filled in, so it cannot run before take().
  mark_changed_processes(records, output->start_times_before);
  return records;
}

Expected<std::vector<PortInfo>, std::string> scan_remote_port_holders(SshTransport& transport,
                                                                      const RemoteTarget& target,
                                                                      std::uint16_t port,
                                                                      const RemoteLimits& limits) {
  // Runs the whole scan and filters here, so it costs as much and fails the same way; a port
  // without a holder gives an empty list, not a failure.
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

std::optional<std::string> kill_remote_process(SshTransport& transport, const RemoteTarget& target,
                                               Pid pid,
                                               const std::optional<StartTime>& start_time) {
  const std::string failed =
      "Failed to kill process with PID: " + std::to_string(pid) + " on " + target.host.name;
  // Only numbers travel as the script's arguments.
  if (changed_during_scan(start_time)) {
    // Tested before the decimal check below, so that the page shows this reason and not the bare
    // text.
    return failed + " (" + std::string(kChangedDuringScanReason) + ")";
  }
  // To kill, PID 0 means the caller's whole process group. The start time must be digits because
  // it becomes a word of a remote command line, where "12 34" would arrive as two arguments.
  if (pid == 0 || pid == 1 || (start_time && !is_decimal(*start_time))) return failed;
  auto output = transport.run_script(
      target.host, kKillScript,
      {std::to_string(pid), start_time ? *start_time : "any", sudo_word(target)},
      RemoteLimits{.time_limit = std::chrono::seconds(10), .output_limit = 65536});
  if (!output) {
    const RemoteFailure& failure = output.error();
    return failure.connection ? failure.text : failed + " (" + failure.text + ")";
  }
  if (output->sudo_refused) return sudo_refusal(target, "kill");
  const std::string result = output->kill_result.value_or("");
  // DONE alone is success. A word not listed here is reported as no answer, so a new result in the
  // script needs its own branch.
  if (result == "DONE") return std::nullopt;
  if (result == "STALE")
    return failed + " (it has ended and its PID now belongs to another process)";
  if (result == "FAILED") return failed + " (" + output->kill_text + ")";
  if (result == "GONE" || result == "REFUSED") return failed;
  return failed + " (the host gave no answer)";
}

}  // namespace tidewatch
