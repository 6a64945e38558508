#include "platform/linux/proc_stat.hpp"

#include <algorithm>

#include "text/numbers.hpp"
#include "text/utf8.hpp"

namespace tidewatch {
namespace {

// proc(5) numbers the fields from 1; the name (field 2) is in parentheses and
// may itself hold spaces and parentheses, so counting starts after the last ")".
constexpr int kStateField = 3;
constexpr int kParentField = 4;
constexpr int kThreadCountField = 20;
constexpr int kStartTimeField = 22;

}  // namespace

std::optional<ProcessStatus> parse_proc_stat(std::string_view stat) {
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(name_end + 1);
  std::string_view state;
  std::string_view parent;
  std::string_view thread_count;
  std::string_view start_time;
  for (int field = kStateField; field <= kStartTimeField; ++field) {
    const std::size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field == kStateField) state = value;
    if (field == kParentField) parent = value;
    if (field == kThreadCountField) thread_count = value;
    if (field == kStartTimeField) start_time = value;
  }
  const auto parent_pid = parse_unsigned<Pid>(parent);
  // The start time stays text, so it is checked for digits and not read.
  if (state.size() != 1 || !parent_pid || !is_decimal(thread_count) || !is_decimal(start_time)) {
    return std::nullopt;
  }
  // A main thread that has exited shows "Z" while the process's other threads
  // still run; the process has ended only once it is the last one counted.
  const bool zombie = state == "Z" || state == "X" || state == "x";
  return ProcessStatus{.start_time = std::string(start_time),
                       .ended = zombie && (thread_count == "0" || thread_count == "1"),
                       .parent = *parent_pid};
}

std::vector<std::string> parse_proc_cmdline(std::string_view cmdline) {
  // NUL-separated, normally with a NUL after the last argument too.
  std::vector<std::string> arguments;
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  if (cmdline.empty()) return arguments;
  std::string repaired;
  for (;;) {
    const std::size_t end = cmdline.find('\0');
    arguments.emplace_back(valid_utf8(cmdline.substr(0, end), repaired));
    if (end == std::string_view::npos) break;
    cmdline.remove_prefix(end + 1);
  }
  return arguments;
}

std::string whole_name_from_comm(std::string_view comm, const std::vector<std::string>& arguments) {
  std::string name(comm);
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.size() == 15 && !arguments.empty()) {
    const std::string& program = arguments.front();
    std::string base = program.substr(program.find_last_of('/') + 1);
    if (base.size() > name.size() && base.starts_with(name)) name = std::move(base);
  }
  std::string repaired;
  return std::string(valid_utf8(name, repaired));
}

std::optional<std::string_view> comm_from_proc_stat(std::string_view stat) {
  const std::size_t begin = stat.find('(');
  const std::size_t end = stat.rfind(')');
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
    return std::nullopt;
  }
  return stat.substr(begin + 1, end - begin - 1);
}

}  // namespace tidewatch
