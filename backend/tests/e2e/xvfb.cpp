/*
 * Starts a throwaway X server and points the environment of the current process at it.
 * PrivateSession makes a temporary directory, exports paths below it, then starts the server and
 * sets DISPLAY, so it has to exist before GTK or GLib reads those variables. Xvfb tries display
 * numbers until its child's socket appears, and owns that child until destruction. Teardown stops
 * the server first and removes the directory after it.
 */
#include "xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tidewatch::testing {
namespace {

bool display_taken(int number) {
  const std::string n = std::to_string(number);
  return std::filesystem::exists("/tmp/.X" + n + "-lock") ||
         std::filesystem::exists("/tmp/.X11-unix/X" + n);
}

// Waits after the signal so that the child is reaped and leaves no zombie; a wait interrupted by
// another signal is repeated.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Xvfb::Xvfb() {
  // Start above the numbers desktops and other engineers' servers usually take.
  for (int number = 90 + getpid() % 50; number < 400; ++number) {
    // This check reserves nothing: another server can still take the number before ours does. Ours
    // then exits early and the loop moves on.
    if (display_taken(number)) continue;
    const std::string display = ":" + std::to_string(number);
    std::vector<std::string> arguments{"Xvfb",         display,     "-screen", "0",
                                       "1920x1200x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    // argv points into the strings of `arguments`, which must stay unchanged until the spawn has
    // returned.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
      throw std::runtime_error("cannot start Xvfb: " + std::string(strerror(spawned)));

    // Ready once its socket exists; gone early if another server won the number.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // The child is already reaped, so its id must not reach stop() below.
        pid = -1;
        break;
      }
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) {
        pid_ = pid;
        display_ = display;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid > 0) stop(pid);
  }
  throw std::runtime_error("cannot start Xvfb: no free display number");
}

Xvfb::~Xvfb() {
  if (pid_ > 0) stop(pid_);
}

PrivateSession::PrivateSession(const std::string& prefix) {
  std::string directory = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp() replaces the X's in place. On failure root_ and xvfb_ stay empty, which ready()
  // reports as false.
  if (::mkdtemp(directory.data()) == nullptr) return;
  root_ = directory;
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  // No session bus unless the test brings its own (dbus-run-session, with
  // TIDEWATCH_E2E_SESSION_BUS set): on the user's bus the window would hand
  // itself to a Tidewatch the user has open, or to another test's.
  if (std::getenv("TIDEWATCH_E2E_SESSION_BUS") == nullptr) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const std::filesystem::path runtime = root_ / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  xvfb_.emplace();
  ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
}

PrivateSession::~PrivateSession() {
  xvfb_.reset();
  if (root_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void end_process(int status) {
  // _exit() does not flush stdio buffers, so pending test output would be lost without this.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace tidewatch::testing
