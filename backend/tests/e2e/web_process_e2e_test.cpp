// End-to-end: when the page's web process dies, the window brings the page
// back, and after repeated deaths says so instead of reloading for ever.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "app_run.hpp"

namespace tidewatch {
namespace {

using namespace std::chrono_literals;
using testing::AppRun;
using testing::spin_for;
using testing::spin_until;

// Our children whose name is WebKit's web process's, cut as the kernel cuts it.
std::set<pid_t> web_processes() {
  std::set<pid_t> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  while (const dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    const std::string name = stat.substr(stat.find('(') + 1, name_end - stat.find('(') - 1);
    int parent = 0;
    char state = 0;
    std::sscanf(stat.c_str() + name_end + 1, " %c %d", &state, &parent);
    if (parent == ::getpid() && state != 'Z' && name.starts_with("WebKitWebProces")) {
      found.insert(pid);
    }
  }
  return found;
}

// Kills the window's web processes (WebKit may keep a spare one besides the
// page's); a new one that serves the reloaded page, or 0 when none came.
pid_t crash_web_process(AppRun& app) {
  const std::set<pid_t> before = web_processes();
  if (before.empty()) return 0;
  for (const pid_t pid : before) ::kill(pid, SIGKILL);
  pid_t replacement = 0;
  spin_until(
      [&] {
        for (const pid_t pid : web_processes()) {
          if (!before.contains(pid)) replacement = pid;
        }
        return replacement != 0 && app.wait_for_page();
      },
      60s);
  return replacement;
}

bool error_dialog_shown() {
  GList* windows = gtk_window_list_toplevels();
  bool shown = false;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      shown = true;
    }
  }
  g_list_free(windows);
  return shown;
}

TEST(WebProcessE2ETest, KilledWebProcessIsReplacedAndThePageComesBack) {
  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  ASSERT_EQ(app.evaluate("window.e2eBeforeCrash = true; return 'marked'"), "marked");

  ASSERT_NE(crash_web_process(app), 0) << "no new web process";
  // A fresh document, with a bridge that answers.
  EXPECT_EQ(app.evaluate("return String(window.e2eBeforeCrash)"), "undefined");
  EXPECT_EQ(app.evaluate("return String(await window.tidewatch.invoke('check_process_exists', "
                         "{pid: " +
                         std::to_string(::getpid()) + "}))"),
            "true");
  EXPECT_FALSE(error_dialog_shown());
}

TEST(WebProcessE2ETest, RepeatedCrashesEndInAnErrorInsteadOfEndlessReloads) {
  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  for (int crash = 1; crash <= 3; ++crash) {
    ASSERT_NE(crash_web_process(app), 0) << "no reload after crash " << crash;
  }
  const std::set<pid_t> last = web_processes();
  ASSERT_FALSE(last.empty());
  for (const pid_t pid : last) ::kill(pid, SIGKILL);
  EXPECT_TRUE(spin_until(error_dialog_shown, 30s));
  spin_for(2s);
  EXPECT_TRUE(web_processes().empty()) << "the page was reloaded once more";
}

}  // namespace
}  // namespace tidewatch
