// Process table for Linux, read from procfs (proc(5)).
#include "platform/process_table.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>

#include "base/expected.hpp"
#include "platform/linux/cgroup.hpp"
#include "platform/linux/proc_stat.hpp"
#include "platform/posix/files.hpp"
#include "platform/system_error.hpp"
#include "text/numbers.hpp"
#include "text/utf8.hpp"

namespace tidewatch {
namespace {

std::string process_path(Pid pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

bool has_vanished(int error) { return error == ENOENT || error == ESRCH; }

std::string to_text(std::string_view bytes) {
  std::string repaired;
  return std::string(valid_utf8(bytes, repaired));
}

class LinuxProcessTable final : public ProcessTable {
 public:
  std::vector<Pid> list_pids() override {
    std::vector<Pid> pids;
    // Only thread-group leaders appear in /proc's listing; threads hide under
    // /proc/PID/task, which is what makes this a list of processes.
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir("/proc"), ::closedir);
    if (!directory) return pids;
    while (const dirent* entry = ::readdir(directory.get())) {
      const std::string_view name(entry->d_name);
      if (const auto pid = parse_unsigned<Pid>(name)) pids.push_back(*pid);
    }
    return pids;
  }

  std::optional<std::string> read_name(Pid pid) override {
    auto comm = read_whole_file(process_path(pid, "comm"));
    if (!comm) return std::nullopt;
    std::string name = std::move(*comm);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // The kernel keeps 15 bytes of the name (TASK_COMM_LEN - 1). When that
    // looks cut, the program's own file name says the rest.
    if (name.size() == 15) {
      if (auto arguments = read_arguments(pid); arguments && !arguments->empty()) {
        const std::string& program = arguments->front();
        std::string base = program.substr(program.find_last_of('/') + 1);
        if (base.size() > name.size() && base.starts_with(name)) name = std::move(base);
      }
    }
    return to_text(name);
  }

  std::optional<std::vector<std::string>> read_arguments(Pid pid) override {
    auto cmdline = read_whole_file(process_path(pid, "cmdline"));
    if (!cmdline) {
      if (has_vanished(cmdline.error().code)) return std::nullopt;
      // Hidden from us (hidepid, or another user's process under a hardened
      // kernel): the process exists, its arguments are just not ours to see.
      return std::vector<std::string>{};
    }
    // NUL-separated, normally with a NUL after the last argument too.
    std::vector<std::string> arguments;
    std::string_view rest(*cmdline);
    if (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
    if (cmdline->empty()) return arguments;
    for (;;) {
      const std::size_t end = rest.find('\0');
      arguments.push_back(to_text(rest.substr(0, end)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return arguments;
  }

  std::optional<ProcessStatus> read_status(Pid pid) override {
    auto stat = read_whole_file(process_path(pid, "stat"));
    if (!stat) return std::nullopt;
    return parse_proc_stat(*stat);
  }

  std::optional<Supervisor> read_supervisor(Pid pid) override {
    // Readable by every user for every process, unlike most of /proc/PID.
    auto cgroup = read_whole_file(process_path(pid, "cgroup"));
    if (!cgroup) return std::nullopt;
    return supervisor_from_cgroup(*cgroup);
  }
};

}  // namespace

ProcessTable& system_process_table() {
  static LinuxProcessTable table;
  return table;
}

}  // namespace tidewatch
