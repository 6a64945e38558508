// A process table of another Linux machine, from the /proc files it sent.
#include <utility>

#include "platform/linux/cgroup.hpp"
#include "platform/linux/proc_stat.hpp"
#include "platform/process_table.hpp"

namespace tidewatch {
namespace {

// Answers process queries from a map of captured /proc texts keyed by pid, parsing them afresh on
// each call. The per-pid queries go through find(), so an unknown pid yields nothing. The map is
// filled at construction and not changed afterwards.
class RecordedProcessTable final : public ProcessTable {
 public:
  explicit RecordedProcessTable(std::unordered_map<Pid, ProcFiles> files)
      : files_(std::move(files)) {}

  std::vector<Pid> list_pids() override {
    std::vector<Pid> pids;
    pids.reserve(files_.size());
    for (const auto& [pid, files] : files_) {
      // A pid whose stat text does not parse is left out; the order is the map's, so unspecified.
      if (parse_proc_stat(files.stat)) pids.push_back(pid);
    }
    return pids;
  }

  std::optional<std::string> read_name(Pid pid) override {
    const ProcFiles* files = find(pid);
    if (files == nullptr) return std::nullopt;
    const auto comm = comm_from_proc_stat(files->stat);
    if (!comm) return std::nullopt;
    // The kernel cuts comm to 15 bytes, so the arguments go along; without them an empty list
    // stands in.
    return whole_name_from_comm(*comm, read_arguments(pid).value_or(std::vector<std::string>{}));
  }

  std::optional<std::vector<std::string>> read_arguments(Pid pid) override {
    const ProcFiles* files = find(pid);
    if (files == nullptr) return std::nullopt;
    // A known pid without a recorded cmdline gives an empty list, not nothing.
    if (!files->cmdline) return std::vector<std::string>{};
    return parse_proc_cmdline(*files->cmdline);
  }

  std::optional<ProcessStatus> read_status(Pid pid) override {
    const ProcFiles* files = find(pid);
    if (files == nullptr) return std::nullopt;
    return parse_proc_stat(files->stat);
  }

  std::optional<Supervisor> read_supervisor(Pid pid) override {
    const ProcFiles* files = find(pid);
    if (files == nullptr || !files->cgroup) return std::nullopt;
    return supervisor_from_cgroup(*files->cgroup);
  }

 private:
  // The pointer leads into files_, so it holds only while that entry stays.
  const ProcFiles* find(Pid pid) const {
    const auto found = files_.find(pid);
    return found == files_.end() ? nullptr : &found->second;
  }

  std::unordered_map<Pid, ProcFiles> files_;
};

}  // namespace

std::unique_ptr<ProcessTable> process_table_from_proc_files(
    std::unordered_map<Pid, ProcFiles> files) {
  return std::make_unique<RecordedProcessTable>(std::move(files));
}

}  // namespace tidewatch
