#include "port_scanner/port_scanner.hpp"

#include "platform/process_snapshot.hpp"
#include "port_scanner/lsof_parser.hpp"

namespace tidewatch {

Expected<std::vector<PortInfo>, SystemError> scan_ports(ProcessTable& processes,
                                                        ProgramRunner& runner) {
  // The snapshot is taken before lsof starts: a process that lsof lists but
  // that started later has no entry and is reported as "Unknown".
  ProcessSnapshot snapshot(processes);
  LsofOutputParser parser([&snapshot](std::uint32_t pid) {
    const std::optional<std::string>& command = snapshot.command_line(pid);
    return command ? *command : std::string("Unknown");
  });
  // -i: internet sockets only; -P and -n: numbers, so no slow name lookups.
  const auto ran = runner.run("lsof", {"-i", "-P", "-n"},
                              [&parser](std::string_view piece) { parser.feed(piece); });
  if (!ran) return Expected<std::vector<PortInfo>, SystemError>::failure(ran.error());
  std::vector<PortInfo> records = parser.finish();
  // Read with each command line while lsof ran; this only collects them.
  for (PortInfo& record : records) record.start_time = snapshot.start_time(record.pid);
  return records;
}

}  // namespace tidewatch
