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
//   "TIDEWATCH 2"          first: the script ran (lines before it are a
//                          login's chatter and are skipped)
//   "NOLSOF" / "NOSUDO"    lsof is missing / sudo -n was refused
//   "NOTEMP"               the host could not make a temporary directory
//   "."                    the scan's sign of life, once a second: a write
//                          that fails once the session has ended
//   " TEXT"                one line of lsof's output, after one space;
//                          then
//   "L STATUS BYTES"       lsof's exit status and the bytes of those lines
//                          (line feeds included), to tell a cut answer
//   "T SECONDS"            lsof was ended at the script's time limit
//   "S PID START"          the start time PID had before lsof looked
//   "P PID FILE"           /proc/PID/FILE (stat, cmdline, cgroup), as od -An
//                          -tx1 writes it on the lines after, each beginning
//                          with a space
//   "K RESULT [TEXT]"      a termination's result (DONE, GONE, STALE,
//                          REFUSED, FAILED with kill's words)
//   "END"                  last: the script ran to its end
// Nothing in it is ever run; process names and command lines arrive only
// inside lsof's lines, which lsof escapes and which cannot begin a record,
// or hex-coded, so no process can forge a record.
struct RemoteOutput {
  bool lsof_missing = false;
  bool sudo_refused = false;
  bool no_temporary_directory = false;
  std::optional<int> lsof_status;
  std::optional<unsigned> lsof_time_limit;  // seconds, when lsof was ended at it
  std::string lsof_output;
  std::size_t lsof_bytes = 0;  // as the host counted them
  std::unordered_map<Pid, StartTime> start_times_before;
  std::unordered_map<Pid, ProcFiles> processes;
  std::optional<std::string> kill_result;  // "DONE", "STALE", ...
  std::string kill_text;                   // what follows FAILED, printable
};

// Words that another machine or its ssh wrote, fit for a terminal and the
// page: valid UTF-8 of at most `max_characters`, control characters
// written as \xNN (text/printable), without the "sh: 41: " that a shell puts
// before a builtin's words.
std::string remote_words(std::string_view text, std::size_t max_characters);

// Fails with why the output is not whole: no start, cut short, a record in
// a form the scripts never write.
Expected<RemoteOutput, std::string> parse_remote_output(std::string_view output);

}  // namespace tidewatch
