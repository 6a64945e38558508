// End-to-end: the page's "Save list…" through the window's own save dialog,
// answered here as a user would answer it, and the file read back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app_run.hpp"
#include "listeners.hpp"

namespace tidewatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppRun;
using testing::LoopbackListener;
using testing::spin_until;

// The save dialog the window shows: GTK's own file chooser, as there is no
// portal in the test's session.
GtkFileChooser* open_file_chooser() {
  GList* windows = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget))
      found = GTK_FILE_CHOOSER(widget);
  }
  g_list_free(windows);
  return found;
}

std::vector<std::string> csv_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SaveList, ACancelledDialogWritesNothingAndASavedOneTheListedRows) {
  // A row the test knows to look for.
  const LoopbackListener listener;
  const std::string port = std::to_string(listener.port());
  const std::string pid = std::to_string(getpid());
  char folder_template[] = "/tmp/tidewatch-save-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const fs::path folder = folder_template;

  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  ASSERT_TRUE(app.reload_quiet("zh"));
  ASSERT_TRUE(spin_until([&] {
    return app.evaluate("return String(!isLoading && currentPorts.some((r) => r.port === " + port +
                        " && r.pid === " + pid + "))") == "true";
  }));
  const std::string save = "const port = '" + port + "';" + R"(
    const search = document.getElementById('searchInput');
    search.value = port;
    search.dispatchEvent(new Event('input'));
    document.getElementById('saveListBtn').click();
    return String(filteredPorts.length))";

  // Cancelled: no file, no notice, and the button is there for the next try.
  ASSERT_NE(app.evaluate(save), "0");
  ASSERT_TRUE(spin_until([] { return open_file_chooser() != nullptr; }));
  gtk_dialog_response(GTK_DIALOG(open_file_chooser()), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] {
    return app.evaluate("return String(!document.getElementById('saveListBtn').disabled)") ==
           "true";
  }));
  EXPECT_EQ(app.evaluate("return String(document.getElementById('noticeBar').className)"),
            "notice hidden");
  EXPECT_TRUE(fs::is_empty(folder));

  // Saved: the file holds the rows the search lets through (the port's
  // digits may be in other rows too), under the page's Chinese titles, and
  // the page says where it went.
  const std::string listed = app.evaluate(save);
  ASSERT_TRUE(spin_until([] { return open_file_chooser() != nullptr; }));
  GtkFileChooser* chooser = open_file_chooser();
  EXPECT_EQ(std::string(gtk_file_chooser_get_current_name(chooser)), "tidewatch-ports.csv");
  // The chooser changes folder in the background, and takes Save only as a
  // user gives it: from its button, once it shows the folder.
  gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  ASSERT_TRUE(spin_until([&] {
    gchar* shown = gtk_file_chooser_get_current_folder(chooser);
    const bool there = shown != nullptr && folder == shown;
    g_free(shown);
    return there;
  }));
  gtk_file_chooser_set_current_name(chooser, "端口列表.csv");
  GtkWidget* save_button =
      gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_NE(save_button, nullptr);
  gtk_button_clicked(GTK_BUTTON(save_button));
  const fs::path saved = folder / "端口列表.csv";
  ASSERT_TRUE(spin_until(
      [&] {
        return app.evaluate("return document.getElementById('noticeText').textContent") ==
               "列表已保存到 " + saved.string();
      },
      60s))
      << app.evaluate("return document.getElementById('noticeText').textContent")
      << " dialog open: " << (open_file_chooser() != nullptr);

  std::ifstream file(saved, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0U) << "no byte-order mark: " << text;
  const std::vector<std::string> lines = csv_lines(text.substr(3));
  ASSERT_EQ(std::to_string(lines.size() - 1), listed) << text;
  EXPECT_EQ(lines[0], "端口,协议,PID,进程,命令,状态,本地地址,远程地址,发送,接收\r");
  const bool ours_listed =
      std::any_of(lines.begin() + 1, lines.end(), [&](const std::string& line) {
        return line.rfind(port + ",TCP," + pid + ",", 0) == 0 &&
               // No far end; then the two counts, which a listener leaves at 0.
               line.find(",LISTEN,127.0.0.1:" + port + ",,0,0\r") != std::string::npos;
      });
  EXPECT_TRUE(ours_listed) << text;

  fs::remove_all(folder);
}

}  // namespace
}  // namespace tidewatch
