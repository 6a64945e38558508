#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/expected.hpp"
#include "base/pid.hpp"
#include "platform/process_table.hpp"

namespace tidewatch {

// What one of the remote scripts wrote, read as data. The framing, one
// record after another:
//   "TIDEWATCH 1"          first: the script ran (lines before it are a
//                          login's chatter and are skipped)
//   "NOLSOF" / "NOSUDO"    lsof is missing / sudo -n was refused
//   "L STATUS BYTES"       lsof's exit status, then exactly BYTES bytes of
//                          its output
//   "P PID FILE"           /proc/PID/FILE (stat, cmdline, cgroup), as od -An
//                          -tx1 writes it on the lines after, each beginning
//                          with a space
//   "K RESULT [TEXT]"      a termination's result (DONE, GONE, STALE,
//                          REFUSED, FAILED with kill's words)
//   "END"                  last: the script ran to its end
// Nothing in it is ever run; process names and command lines arrive only
// inside the counted or hex-coded parts, so no process can forge a record.
struct RemoteOutput {
  bool lsof_missing = false;
  bool sudo_refused = false;
  std::optional<int> lsof_status;
  std::string lsof_output;
  std::unordered_map<Pid, ProcFiles> processes;
  std::optional<std::string> kill_result;  // "DONE", "STALE", ...
  std::string kill_text;                   // what follows FAILED
};

// Fails with why the output is not whole: no start, cut short, a record in
// a form the scripts never write.
Expected<RemoteOutput, std::string> parse_remote_output(std::string_view output);

}  // namespace tidewatch
