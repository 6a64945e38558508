#include "port_scanner/port_scanner.hpp"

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
  });
}

const std::string& ProcessJoin::shortened_command(Pid pid) {
  auto [entry, inserted] = commands_.try_emplace(pid);
  if (inserted) {
    const std::optional<std::string>& command = snapshot_.command_line(pid);
    entry->second = command ? shorten_command(*command) : std::string("Unknown");
  }
  return entry->second;
}

Expected<std::vector<PortInfo>, std::string> scan_ports(ProcessTable& processes,
                                                        ProgramRunner& runner,
                                                        const ScanLimits& limits) {
  using Result = Expected<std::vector<PortInfo>, std::string>;
  // The snapshot is taken before lsof starts: a process that lsof lists but
  // that started later has no entry and is reported as "Unknown".
  ProcessSnapshot snapshot(processes);
  ProcessJoin join(snapshot);
  LsofOutputParser parser([&join](SocketLine&& line) { join.add(std::move(line)); });
  // -i: internet sockets only; -P and -n: numbers, so no slow name lookups.
  const auto ran = runner.run(
      "lsof", {"-i", "-P", "-n"}, [&parser](std::string_view piece) { parser.feed(piece); },
      RunLimits{.time_limit = limits.time_limit,
                .output_limit = limits.output_limit,
                .stop = limits.stop});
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
  return join.take();
}

}  // namespace tidewatch
