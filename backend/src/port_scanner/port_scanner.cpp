#include "port_scanner/port_scanner.hpp"

#include <algorithm>

#include "text/numbers.hpp"
#include "text/utf8.hpp"

namespace tidewatch {
namespace {

std::string with_error_line(std::string text, std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (!line.empty()) text += ": " + line;
  return text;
}

std::string describe(const RunFailure& failure, const ScanLimits& limits) {
  switch (failure.kind) {
    case RunFailure::Kind::system_error: return failure.system.describe();
    case RunFailure::Kind::timed_out: {
      const auto seconds = std::chrono::duration<double>(limits.time_limit).count();
      char text[64];
      std::snprintf(text, sizeof text, "lsof did not finish within %g s", seconds);
      return text;
    }
    case RunFailure::Kind::output_too_large:
      return "lsof wrote more than " +
             std::to_string(limits.output_limit / (std::size_t{1024} * 1024)) + " MiB of output";
    case RunFailure::Kind::stopped: return "the scan was stopped as the application closes";
  }
  return "lsof failed";
}

}  // namespace

void ProcessJoin::add(SocketLine&& line) {
  // The command line first: it is read together with the start time, which
  // then names the process lsof saw (see ProcessSnapshot).
  std::string command = shortened_command(line.pid);
  std::optional<StartTime> start_time = snapshot_.start_time(line.pid);
  // lsof cuts command names short and escapes their bytes; the process table
  // has them whole.
  std::string process_name = std::move(line.process_name);
  if (const std::optional<std::string>& name = snapshot_.name(line.pid)) {
    process_name = whole_process_name(process_name, *name);
  }
  records_.push_back(PortInfo{
      .port = line.port,
      .protocol = std::move(line.protocol),
      .pid = line.pid,
      .process_name = std::move(process_name),
      .command = std::move(command),
      .state = std::move(line.state),
      .start_time = std::move(start_time),
      .local_address = std::move(line.local_address),
      .remote_address = std::move(line.remote_address),
      .family = std::move(line.family),
      .socket_id = std::move(line.socket_id),
      .supervisor = shared_supervisor(line.pid),
  });
}

const SharedValue<Supervisor>& ProcessJoin::shared_supervisor(Pid pid) {
  auto [entry, inserted] = supervisors_.try_emplace(pid);
  if (inserted) entry->second = snapshot_.supervisor(pid);
  return entry->second;
}

const std::string& ProcessJoin::shortened_command(Pid pid) {
  auto [entry, inserted] = commands_.try_emplace(pid);
  if (inserted) {
    const std::optional<std::string>& command = snapshot_.command_line(pid);
    entry->second =
        command ? shorten_utf8(*command, kMaxCommandCharacters) : std::string("Unknown");
  }
  return entry->second;
}

std::optional<std::uint16_t> local_port(std::string_view local_address) {
  const std::size_t colon = local_address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return parse_unsigned<std::uint16_t>(local_address.substr(colon + 1));
}

void mark_socket_activation(std::vector<PortInfo>& records) {
  // pid 1 holds a listening socket only for the units it starts on demand,
  // and only when it is the service manager.
  const auto held_by_manager = [](const PortInfo& record) {
    return record.pid == 1 && record.process_name == "systemd";
  };
  std::unordered_map<std::string_view, std::string> socket_units;  // by socket_id
  for (const PortInfo& record : records) {
    if (held_by_manager(record)) socket_units.try_emplace(record.socket_id);
  }
  if (socket_units.empty()) return;
  // The service that shares the socket names the socket unit: nginx.service
  // is started by nginx.socket, and sshd@3-….service by sshd.socket.
  for (PortInfo& record : records) {
    if (record.pid == 1 || !record.supervisor ||
        record.supervisor->kind != Supervisor::Kind::service) {
      continue;
    }
    const auto found = socket_units.find(record.socket_id);
    if (found == socket_units.end()) continue;
    const std::string& unit = record.supervisor->unit;
    const std::size_t stem_end = std::min(unit.find('@'), unit.rfind('.'));
    const std::string socket_unit = unit.substr(0, stem_end) + ".socket";
    record.supervisor.edit().socket_unit = socket_unit;
    found->second = socket_unit;
  }
  for (PortInfo& record : records) {
    if (!held_by_manager(record)) continue;
    record.supervisor =
        Supervisor::of_unit(Supervisor::Kind::socket, socket_units[record.socket_id]);
  }
}

namespace {

Expected<std::vector<PortInfo>, std::string> run_scan(ProcessTable& processes,
                                                      ProgramRunner& runner,
                                                      const std::vector<std::string>& arguments,
                                                      const ScanLimits& limits,
                                                      const ScanLooked& looked) {
  using Result = Expected<std::vector<PortInfo>, std::string>;
  // The snapshot is taken before lsof starts: a process that lsof lists but
  // that started later has no entry and is reported as "Unknown".
  ProcessSnapshot snapshot(processes);
  ProcessJoin join(snapshot);
  LsofOutputParser parser([&join](SocketLine&& line) { join.add(std::move(line)); });
  bool told = false;
  const auto tell_looked = [&told, &looked] {
    if (told) return;
    told = true;
    if (looked) looked();
  };
  const auto ran = runner.run(
      "lsof", arguments,
      [&parser, &tell_looked](std::string_view piece) {
        tell_looked();
        parser.feed(piece);
      },
      RunLimits{.time_limit = limits.time_limit,
                .output_limit = limits.output_limit,
                .stop = limits.stop,
                .input = {}});
  tell_looked();
  if (!ran) return Result::failure(describe(ran.error(), limits));
  // Whatever a killed lsof printed before is a partial list, not an answer.
  if (ran->signal) {
    std::string text = "lsof was killed by signal " + std::to_string(*ran->signal);
    if (!ran->signal_description.empty()) text += " (" + ran->signal_description + ")";
    return Result::failure(with_error_line(std::move(text), ran->first_error_line));
  }
  if (ran->exit_status > 1) {
    return Result::failure(with_error_line(
        "lsof exited with status " + std::to_string(ran->exit_status), ran->first_error_line));
  }
  parser.finish();
  std::vector<PortInfo> records = join.take();
  mark_socket_activation(records);
  return records;
}

}  // namespace

Expected<std::vector<PortInfo>, std::string> scan_ports(ProcessTable& processes,
                                                        ProgramRunner& runner,
                                                        const ScanLimits& limits,
                                                        const ScanLooked& looked) {
  // -i: internet sockets only; -P and -n: numbers, so no slow name lookups.
  return run_scan(processes, runner, {"-i", "-P", "-n"}, limits, looked);
}

Expected<std::vector<PortInfo>, std::string> scan_port_holders(ProcessTable& processes,
                                                               ProgramRunner& runner,
                                                               std::uint16_t port,
                                                               const ScanLimits& limits) {
  // lsof matches the port at either end; a connection to a far port N says
  // nothing of who holds N here.
  auto records =
      run_scan(processes, runner, {"-i", ":" + std::to_string(port), "-P", "-n"}, limits, {});
  if (!records) return records;
  std::erase_if(*records, [port](const PortInfo& record) {
    return local_port(record.local_address) != port;
  });
  return records;
}

}  // namespace tidewatch
