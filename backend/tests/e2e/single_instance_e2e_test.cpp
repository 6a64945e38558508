// End-to-end: one window per user session, and a window started on a port.
// The first test runs under a session bus of its own (dbus-run-session):
// this process opens the window as the first start, then the real binary
// starts again beside it. Each test runs in a process of its own, as a
// window once on the bus stays there for the life of its process.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_run.hpp"

extern char** environ;

namespace tidewatch {
namespace {

using namespace std::chrono_literals;
using testing::AppRun;
using testing::spin_until;

constexpr const char* kSearch = "return document.getElementById('searchInput').value";
// "shown", "hidden", or "missing" before the welcome system has built it.
constexpr const char* kWelcomeState = R"(
  const overlay = document.getElementById('welcomeOverlay');
  if (!overlay) return 'missing';
  return overlay.classList.contains('hidden') || getComputedStyle(overlay).display === 'none' ? 'hidden' : 'shown';)";

// Starts the real binary with `arguments` and runs this process's main loop
// (where the open window answers the session bus) until it ends; its exit
// status, or -1 when it still runs after `limit` (it opened a window of its
// own) and had to be killed.
int start_again(const std::vector<std::string>& arguments, std::chrono::seconds limit = 60s) {
  std::vector<std::string> words = {TIDEWATCH_APP_PATH};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -2;
  int status = 0;
  bool ended = false;
  spin_until(
      [&] {
        if (!ended) ended = ::waitpid(pid, &status, WNOHANG) == pid;
        return ended;
      },
      limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  if (WIFSIGNALED(status)) ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ALaterStartBringsTheOpenWindowForwardWithItsPort) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  AppRun first;
  ASSERT_TRUE(first.wait_for_page());
  ASSERT_TRUE(spin_until([&] { return first.evaluate(kWelcomeState) != "missing"; }));

  // Handed to the open window, the start ends at once instead of opening one.
  EXPECT_EQ(start_again({"--show-port", "4321"}), 0);
  EXPECT_TRUE(spin_until([&] { return first.evaluate(kSearch) == "4321"; }, 30s))
      << "the search holds '" << first.evaluate(kSearch) << "'";
  EXPECT_TRUE(first.window_open());

  // A plain start too, and the search stays as it was.
  EXPECT_EQ(start_again({}), 0);
  EXPECT_EQ(first.evaluate(kSearch), "4321");
}

TEST(SingleInstance, AStartWithAPortShowsItWithoutTheWelcome) {
  AppRun run(shell::StartRequest{.show_port = 8080});
  ASSERT_TRUE(run.wait_for_page());
  ASSERT_TRUE(spin_until([&] { return run.evaluate(kWelcomeState) != "missing"; }));
  EXPECT_EQ(run.evaluate(kWelcomeState), "hidden");
  EXPECT_TRUE(spin_until([&] { return run.evaluate(kSearch) == "8080"; }, 30s))
      << "the search holds '" << run.evaluate(kSearch) << "'";
  // Left out, not seen: the next plain start still plays it.
  EXPECT_EQ(run.evaluate("return String(localStorage.getItem('tidewatch-welcome-seen'))"), "null");
  // Only the first page starts on the port.
  ASSERT_TRUE(run.reload());
  ASSERT_TRUE(spin_until([&] { return run.evaluate(kWelcomeState) != "missing"; }));
  EXPECT_EQ(run.evaluate(kWelcomeState), "shown");
  EXPECT_EQ(run.evaluate(kSearch), "");
}

}  // namespace
}  // namespace tidewatch
