// End-to-end: closing the real window while a scan hangs ends the
// application and the hung lsof with it. Each run is a process of its own, so
// that what is checked is the process ending, exit handlers and all.

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_run.hpp"
#include "platform/process_table.hpp"
#include "platform/program_runner.hpp"
#include "platform/signals.hpp"
#include "platform/socket_table.hpp"

namespace tidewatch {
namespace {

using namespace std::chrono_literals;
using testing::AppRun;

// Exit statuses of the application's process when it fails before the close.
constexpr int kNoScanStarted = 90;
constexpr int kNoWindow = 91;

// The keyboard shortcut as the window receives it from the display.
void press_control_q(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(surface));
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = GDK_KEY_q;
  event->key.state = GDK_CONTROL_MASK;
  GdkDisplay* display = gdk_window_get_display(surface);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_q, &keys,
                                        &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

struct CloseWay {
  const char* name;
  std::function<void(GtkWindow*)> close;
};

void PrintTo(const CloseWay& way, std::ostream* out) { *out << way.name; }

// The pids of the stand-in lsof and of the child it started, once both run.
std::optional<std::vector<pid_t>> read_pids(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  pid_t pid = 0;
  while (in >> pid) pids.push_back(pid);
  if (pids.size() != 2) return std::nullopt;
  return pids;
}

// The process's state letter and process group, or nothing once it is gone.
std::optional<std::pair<char, pid_t>> state_and_group(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command in parentheses may hold spaces; the fields after it do not.
  const std::size_t end = line.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(end + 1));
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  rest >> state >> parent >> group;
  return std::pair{state, group};
}

// Processes that still run in `group` (a zombie no longer runs anything).
std::vector<pid_t> running_in_group(pid_t group) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto status = state_and_group(pid);
    if (status && status->second == group && status->first != 'Z') found.push_back(pid);
  }
  return found;
}

bool running(pid_t pid) {
  const auto status = state_and_group(pid);
  return status && status->first != 'Z';
}

// The application's process: as main() runs it, on a runner that finds the
// stand-in lsof, told to hang. Once the scan runs it writes one byte to
// `closing`, closes the window the given way and exits as main() would.
[[noreturn]] void run_application(const CloseWay& way, int closing) {
  const auto runner = program_runner_searching({TIDEWATCH_FIXTURES_DIR "/fake-lsof"});
  Platform platform{system_process_table(), *runner, system_signaller(), system_socket_table()};
  std::optional<AppRun> app;
  try {
    app.emplace(platform);
  } catch (const std::exception&) {
    std::_Exit(kNoWindow);
  }
  const std::filesystem::path pid_file = std::getenv("FAKE_LSOF_PID_FILE");
  if (!testing::spin_until([&] { return std::filesystem::exists(pid_file); }, 120s))
    std::_Exit(kNoScanStarted);
  const int status = app->run_and_end([&] {
    const char byte = 'c';
    if (::write(closing, &byte, 1) != 1) std::_Exit(kNoWindow);
    way.close(app->window());
  });
  app.reset();
  std::exit(status);
}

class QuitE2ETest : public ::testing::TestWithParam<CloseWay> {};

TEST_P(QuitE2ETest, EndsTheApplicationAndTheHungScan) {
  char directory_template[] = "/tmp/tidewatch-quit-XXXXXX";
  ASSERT_NE(::mkdtemp(directory_template), nullptr);
  const std::filesystem::path directory = directory_template;
  const std::filesystem::path pid_file = directory / "lsof-pids";
  ::setenv("FAKE_LSOF_HANG", "1", 1);
  ::setenv("FAKE_LSOF_PID_FILE", pid_file.c_str(), 1);

  int closing[2];
  ASSERT_EQ(::pipe(closing), 0);
  std::fflush(nullptr);
  const pid_t application = ::fork();
  ASSERT_GE(application, 0);
  if (application == 0) {
    ::close(closing[0]);
    run_application(GetParam(), closing[1]);
  }
  ::close(closing[1]);

  // Loading the page and starting the scan may take long on a loaded machine.
  pollfd watch{closing[0], POLLIN, 0};
  const bool closed = ::poll(&watch, 1, 180'000) == 1;
  char byte = 0;
  const bool told = closed && ::read(closing[0], &byte, 1) == 1;
  ::close(closing[0]);

  int status = 0;
  bool exited = false;
  if (told) {
    // The close takes well under a second; five leave room for a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(exited = ::waitpid(application, &status, WNOHANG) == application) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
  if (!exited) {
    ::kill(application, SIGKILL);
    ::waitpid(application, &status, 0);
  }
  const auto pids = read_pids(pid_file);
  ASSERT_TRUE(told) << "the application never reached the close; status " << status;
  EXPECT_TRUE(exited) << "the application still ran 5 s after the close";
  if (exited) {
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  ASSERT_TRUE(pids) << "the stand-in lsof wrote no pids";
  const pid_t lsof = (*pids)[0];
  const pid_t lsof_child = (*pids)[1];
  // Killing is not instant; a stand-in that outlives the close by seconds is left behind.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((running(lsof) || running(lsof_child) || !running_in_group(lsof).empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(running(lsof)) << "stand-in lsof " << lsof;
  EXPECT_FALSE(running(lsof_child)) << "its child " << lsof_child;
  EXPECT_EQ(running_in_group(lsof), std::vector<pid_t>{});
  for (const pid_t pid : {lsof, lsof_child}) {
    if (running(pid)) ::kill(pid, SIGKILL);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    CloseWays, QuitE2ETest,
    ::testing::Values(CloseWay{"ControlQ", press_control_q},
                      CloseWay{"WindowClose", [](GtkWindow* window) { gtk_window_close(window); }}),
    [](const ::testing::TestParamInfo<CloseWay>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidewatch
