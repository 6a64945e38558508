// The kernel scan beside a file system that no longer answers: a process
// holds a file on a FUSE mount whose server is stopped. A stopped server
// stalls everything that asks the file system about that file (lsof among
// them), so this runs alone and keeps the stop short.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "commands/shared_scan.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

bool is_mounted(const std::string& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    if (line.find(" " + path + " ") != std::string::npos) return true;
  }
  return false;
}

// Sends SIGCONT to the stopped server on every way out of the test: left
// stopped, it would stall every later look at the machine's files.
class ResumeOnExit {
 public:
  explicit ResumeOnExit(pid_t pid) : pid_(pid) {}
  ~ResumeOnExit() { resume(); }
  ResumeOnExit(const ResumeOnExit&) = delete;
  ResumeOnExit& operator=(const ResumeOnExit&) = delete;
  void resume() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

TEST(StalledMountTest, TheKernelScanDoesNotWaitForAStoppedFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system here needs root";
  if (::access("/usr/bin/bindfs", X_OK) != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs bindfs and /dev/fuse (scripts/install-deps.sh installs bindfs)";
  }
  const std::filesystem::path base = std::filesystem::path(::testing::TempDir()) /
                                     ("tidewatch-stall-" + std::to_string(::getpid()));
  const std::string source = base / "source";
  const std::string mount_point = base / "mounted";
  std::filesystem::create_directories(source);
  std::filesystem::create_directories(mount_point);
  std::ofstream(source + "/held") << "held";

  auto server = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/bindfs", "-f", source, mount_point});
  for (int waited = 0; waited < 500 && !is_mounted(mount_point); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!is_mounted(mount_point)) GTEST_SKIP() << "bindfs did not mount here";
  struct Unmount {
    std::string path;
    std::filesystem::path base;
    ~Unmount() {
      ::umount2(path.c_str(), MNT_DETACH);
      std::error_code ignored;
      std::filesystem::remove_all(base, ignored);
    }
  } unmount{mount_point, base};

  // The holder: a file on the mount and a listener, until its pipe closes.
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    const int file = ::open((mount_point + "/held").c_str(), O_RDONLY);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok = file >= 0 && listener >= 0 &&
                    ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                    ::listen(listener, 1) == 0 &&
                    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    const std::uint16_t port = ok ? ntohs(address.sin_port) : 0;
    (void)!::write(ready[1], &port, sizeof port);
    char byte;
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);
  struct EndHolder {
    int hold;
    pid_t pid;
    ~EndHolder() {
      ::close(hold);
      ::waitpid(pid, nullptr, 0);
    }
  } end_holder{hold[1], holder};
  ASSERT_NE(port, 0) << "the holder could not open its file or listen";

  ResumeOnExit resume(server->pid());
  ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
  // Until the kernel's cached attributes of the file expire (bindfs keeps
  // them a second), a look at it would not reach the server yet.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  Platform platform = system_platform();
  platform.scanner = ScannerChoice{ScannerChoice::Kind::kernel, {}};
  SharedScan shared_scan(platform);
  auto scanning =
      std::async(std::launch::async, [&shared_scan] { return shared_scan.scan(KernelLists::one); });
  const bool finished = scanning.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  resume.resume();  // lets a stalled scan finish too, so the test can end
  const auto scanned = scanning.get();
  ASSERT_TRUE(finished) << "the scan waited for the stopped file system";
  ASSERT_TRUE(*scanned) << scanned->error();
  EXPECT_TRUE(std::any_of((*scanned)->begin(), (*scanned)->end(), [&](const PortInfo& record) {
    return record.pid == Pid(holder) && record.port == port && record.state == "LISTEN";
  })) << "the holder of the stalled file is listed with its listener";
}

}  // namespace
}  // namespace tidewatch::testing
