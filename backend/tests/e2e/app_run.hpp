#pragma once

// One run of the real application for end-to-end tests, and the main-loop
// spinning they wait with.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "main/application.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace tidewatch::testing {

// Runs the GTK main loop on this thread until `done` holds or time runs out.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

void spin_for(std::chrono::milliseconds duration);

// Writes what the web view shows into a PNG; returns its width and height.
std::pair<int, int> save_snapshot(WebKitWebView* view, const std::filesystem::path& path);

// Page script that finds the table row of `pid` on `port` and leaves it in
// `row` (undefined when not drawn). The table draws only the rows near its
// view, so the search narrows it to the pid first.
std::string row_lookup(int port, pid_t pid);

class AppRun;

// Waits until the table lists `port` held by `pid`, pressing Refresh
// whenever a load missed it.
bool wait_for_row(AppRun& app, int port, pid_t pid);

// One run of the application: built as main() builds it, window open, page loaded.
class AppRun {
 public:
  // On the machine's services, or on those a test brings; `start` as the
  // command line would ask it.
  explicit AppRun(Platform& platform = system_platform(), const shell::StartRequest& start = {});
  explicit AppRun(const shell::StartRequest& start) : AppRun(system_platform(), start) {}
  ~AppRun();
  AppRun(const AppRun&) = delete;
  AppRun& operator=(const AppRun&) = delete;

  WebKitWebView* web_view() const { return gtk_->web_view(); }
  GtkWindow* window() const { return gtk_->window(); }
  bool window_open() const { return gtk_->window() != nullptr; }

  bool wait_for_page();

  // Reloads the page and waits until the new document has finished loading.
  bool reload();

  // Marks the welcome and the tour as seen and auto refresh as off (and
  // stores `language` when given), then reloads: a page with nothing over
  // the table and no timer, whose only loads are the ones the test starts.
  bool reload_quiet(const std::string& language = "");

  // Runs `body` as an async function in the page and returns its result as a
  // string (a thrown error gives "<error> " and its message).
  std::string evaluate(const std::string& body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  nlohmann::json evaluate_json(const std::string& body) const;

  // Runs the shell's own event loop, as main() does, with `quit` called once
  // from inside it; then ends the run as main() ends it: the shell goes,
  // then the application. Returns the exit status.
  int run_and_end(const std::function<void()>& quit);

 private:
  std::unique_ptr<Application> application_;
  std::unique_ptr<shell::Shell> shell_;
  shell::gtk::GtkShell* gtk_ = nullptr;
};

}  // namespace tidewatch::testing
