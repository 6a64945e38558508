// End-to-end: the real window lists a few thousand real sockets, and the
// table, which draws only the rows near its view, scrolls to the last one.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_run.hpp"

namespace tidewatch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AppRun;
using testing::spin_until;

// Serves both as the number of sockets held and as the least number of records the page must list.
// It is far above the 200 rows the test lets the table draw, so a table that drew every row would
// fail.
constexpr int kSockets = 3000;

// Loopback listeners held by this process, closed when it goes.
class HeldListeners {
 public:
  explicit HeldListeners(int count) {
    // Each listener takes a descriptor, and a soft limit of 1024, common on Linux, would stop well
    // short of 3000, so the soft limit is raised to the hard one. If that is still too low,
    // socket() fails and complete() stays false.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int index = 0; index < count; ++index) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      // Stored before bind and listen, so the destructor also closes a descriptor whose setup
      // fails and returns early.
      sockets_.push_back(fd);
      // sin_port stays 0, so the kernel picks a free port for each socket.
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          listen(fd, 1) != 0)
        return;
    }
    // Reached only when every socket is listening; each early return above leaves it false.
    complete_ = true;
  }
  ~HeldListeners() {
    for (const int fd : sockets_) close(fd);
  }
  // A copy would close the same descriptors a second time.
  HeldListeners(const HeldListeners&) = delete;
  HeldListeners& operator=(const HeldListeners&) = delete;

  bool complete() const { return complete_; }

 private:
  std::vector<int> sockets_;
  bool complete_ = false;
};

TEST(Table, ScrollsToTheLastOfThousandsOfRealSockets) {
  // Declared before the window, so the sockets exist before the first load and are closed only
  // after the window is gone.
  const HeldListeners listeners(kSockets);
  ASSERT_TRUE(listeners.complete()) << "cannot hold " << kSockets << " listeners";
  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  ASSERT_TRUE(app.reload_quiet());
  const std::string own_pid = std::to_string(getpid());
  ASSERT_TRUE(spin_until(
      [&] {
        // At least, not exactly: this process may own sockets besides the held ones.
        return app.evaluate("return String(!isLoading && currentPorts.filter((r) => r.pid === " +
                            own_pid + ").length >= " + std::to_string(kSockets) + ")") == "true";
      },
      300s))
      << "our " << kSockets << " listeners were not listed";

  // Scrolls in steps, as a user dragging the bar would, then to the very end.
  const json seen = app.evaluate_json(R"(
    const container = document.querySelector('.table-container');
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 20)));
    for (let step = 1; step <= 4; step++) {
      container.scrollTop = (container.scrollHeight * step) / 5;
      await frame();
    }
    container.scrollTop = container.scrollHeight;
    await frame();
    await frame();
    const box = container.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + 40, box.top + container.clientHeight - 10);
    const row = hit && hit.closest('#portTableBody tr');
    const last = filteredPorts[filteredPorts.length - 1];
    return JSON.stringify({
      records: filteredPorts.length,
      drawn: document.querySelectorAll('#portTableBody tr').length,
      bottomRow: row ? [row.cells[0].textContent, row.cells[3].textContent] : null,
      last: [String(last.port), String(last.pid)],
      count: document.getElementById('portCount').textContent,
    });
  )");
  EXPECT_GE(seen["records"].get<int>(), kSockets);
  EXPECT_LT(seen["drawn"].get<int>(), 200) << "every row drawn";
  // bottomRow is null when the point 10 pixels above the view's lower edge hits no table row, so a
  // blank area left after the scroll fails here too.
  EXPECT_EQ(seen["bottomRow"], seen["last"]);
  EXPECT_EQ(seen["count"],
            "🎉 Found " + std::to_string(seen["records"].get<int>()) + " busy ports!");
}

// A child in a network namespace of its own, listening on 127.0.0.1 there,
// until the object goes.
class NamespacedListener {
 public:
  NamespacedListener() {
    // Carries one int from child to parent: 0 once the child listens, otherwise the error of the
    // first step that failed. The constructor blocks until it arrives.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int error = 0;
      if (unshare(CLONE_NEWNET) != 0) error = errno;
      // The loopback interface of a new network namespace starts down, so it is brought up before
      // the listener is made.
      if (error == 0 && std::system("/usr/sbin/ip link set lo up") != 0) error = EIO;
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (error == 0 && (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                         listen(fd, 1) != 0)) {
        error = errno;
      }
      (void)!write(ready[1], &error, sizeof error);
      // Keeps the child, and with it the socket and its namespace, alive until the destructor
      // kills it.
      pause();
      _exit(0);
    }
    // With the parent's write end closed, a child that dies before writing gives end of file, and
    // the short read becomes EIO. Left open, it would make the read wait forever.
    close(ready[1]);
    if (read(ready[0], &error_, sizeof error_) != sizeof error_) error_ = EIO;
    close(ready[0]);
  }
  ~NamespacedListener() {
    // pid_ is -1 when the pipe or the fork failed, and kill(-1, SIGKILL) would signal every
    // process this one may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  NamespacedListener(const NamespacedListener&) = delete;
  NamespacedListener& operator=(const NamespacedListener&) = delete;

  pid_t pid() const { return pid_; }
  // Without a child error_ may still be 0, so EAGAIN is reported instead and the test skips.
  int error() const { return pid_ > 0 ? error_ : EAGAIN; }

 private:
  pid_t pid_ = -1;
  int error_ = 0;
};

TEST(Table, ListsAListenerInAnotherNetworkNamespaceUnderItsNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "entering another network namespace needs root";
  const NamespacedListener listener;
  if (listener.error() != 0) {
    GTEST_SKIP() << "no network namespace of our own here: " << std::strerror(listener.error());
  }
  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  ASSERT_TRUE(app.reload_quiet());
  const std::string pid = std::to_string(listener.pid());
  ASSERT_TRUE(spin_until(
      [&] {
        // Only the network namespace was unshared, so the pid fork returned is also the one the
        // page lists.
        return app.evaluate("return String(currentPorts.some((r) => r.pid === " + pid +
                            " && r.namespace !== null))") == "true";
      },
      120s))
      << "the window did not list the listener of another network namespace";
  const json row =
      app.evaluate_json("const record = currentPorts.find((r) => r.pid === " + pid +
                        ");"
                        "return JSON.stringify({state: record.state, address: record.local_address,"
                        " kind: record.namespace.kind});");
  EXPECT_EQ(row["state"], "LISTEN");
  EXPECT_TRUE(row["address"].get<std::string>().starts_with("127.0.0.1:")) << row;
  EXPECT_EQ(row["kind"], "other");
}

}  // namespace
}  // namespace tidewatch
