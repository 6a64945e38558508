// The scan names the unit a real process runs in, from a real cgroup: made
// here as a service manager would make it, where this test may.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "port_scanner/port_scanner.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

namespace fs = std::filesystem;

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A cgroup named like a system service's, holding one process for its
// lifetime; empty when the hierarchy cannot be written here.
class ServiceCgroup {
 public:
  ServiceCgroup(fs::path hierarchy, const std::string& unit) : hierarchy_(std::move(hierarchy)) {
    std::error_code error;
    const fs::path slice = hierarchy_ / "system.slice";
    made_slice_ = fs::create_directory(slice, error);
    if (error) return;
    if (!fs::create_directory(slice / unit, error) || error) return;
    directory_ = slice / unit;
  }
  ~ServiceCgroup() {
    if (directory_.empty()) return;
    // A process leaves a cgroup only by joining another; an empty one can go.
    std::ifstream procs(directory_ / "cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) write_file(hierarchy_ / "cgroup.procs", pid);
    std::error_code error;
    fs::remove(directory_, error);
    if (made_slice_) fs::remove(hierarchy_ / "system.slice", error);
  }
  ServiceCgroup(const ServiceCgroup&) = delete;
  ServiceCgroup& operator=(const ServiceCgroup&) = delete;

  bool made() const { return !directory_.empty(); }
  bool add(pid_t pid) { return write_file(directory_ / "cgroup.procs", std::to_string(pid)); }

 private:
  fs::path hierarchy_;
  fs::path directory_;
  bool made_slice_ = false;
};

std::string random_unit() {
  std::random_device random;
  return "tidewatch-test-" + std::to_string(random() % 1000000) + ".service";
}

TEST(CgroupScanTest, TheRecordNamesTheServiceItsProcessRunsIn) {
  // Where PID 1 is not systemd, root may still make the cgroups that
  // systemd would: in the unified (v2) hierarchy, and in systemd's own v1
  // hierarchy of a hybrid set-up.
  int tried = 0;
  for (const fs::path hierarchy :
       {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup"}) {
    SCOPED_TRACE(hierarchy.string());
    if (!fs::exists(hierarchy / "cgroup.procs") || ::access(hierarchy.c_str(), W_OK) != 0) {
      continue;
    }
    const std::string unit = random_unit();
    ServiceCgroup cgroup(hierarchy, unit);
    if (!cgroup.made()) continue;
    const LoopbackSocket socket(SOCK_STREAM, LoopbackSocket::Children::inherit);
    ChildProcess child({"sleep", "30"});
    if (!cgroup.add(child.pid())) continue;
    ++tried;

    auto scanned = scan_ports(system_process_table(), system_program_runner());
    ASSERT_TRUE(scanned) << scanned.error();
    bool found = false;
    for (const PortInfo& record : *scanned) {
      if (record.pid != static_cast<Pid>(child.pid()) || record.port != socket.port()) continue;
      found = true;
      ASSERT_TRUE(record.supervisor);
      EXPECT_EQ(*record.supervisor, Supervisor::of_unit(Supervisor::Kind::service, unit));
      EXPECT_NE(
          to_json({record}).find(R"("supervisor":{"kind":"service","unit":")" + unit + R"("})"),
          std::string::npos)
          << to_json({record});
    }
    EXPECT_TRUE(found) << "lsof did not list the child's socket";
  }
  if (tried == 0) {
    GTEST_SKIP() << "no cgroup hierarchy here lets this test make a service's cgroup (it needs "
                    "root and a writable /sys/fs/cgroup)";
  }
}

}  // namespace
}  // namespace tidewatch::testing
