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

namespace tidewatch {
namespace {

std::string process_path(Pid pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

bool has_vanished(int error) { return error == ENOENT || error == ESRCH; }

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
    // The program's file name is read only when the name looks cut.
    std::vector<std::string> arguments;
    if (comm->size() - (comm->ends_with('\n') ? 1 : 0) == 15) {
      if (auto read = read_arguments(pid)) arguments = std::move(*read);
    }
    return whole_name_from_comm(*comm, arguments);
  }

  std::optional<std::vector<std::string>> read_arguments(Pid pid) override {
    auto cmdline = read_whole_file(process_path(pid, "cmdline"));
    if (!cmdline) {
      if (has_vanished(cmdline.error().code)) return std::nullopt;
      // Hidden from us (hidepid, or another user's process under a hardened
      // kernel): the process exists, its arguments are just not ours to see.
      return std::vector<std::string>{};
    }
    return parse_proc_cmdline(*cmdline);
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
