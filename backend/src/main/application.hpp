#pragma once

#include <asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "page_call/dispatcher.hpp"
#include "platform/platform.hpp"
#include "platform/stop_signal.hpp"
#include "platform/stoppable_signaller.hpp"
#include "shell/shell.hpp"

namespace tidewatch {

// The text in front of the cause when the application cannot start.
inline constexpr std::string_view kFatalMessagePrefix =
    "error while running tidewatch application: ";

// Product metadata and the one main window.
shell::AppDescription application_description();

// Everything `main` puts together before it hands control to the window shell:
// the command pool, the dispatcher on the machine's real services, the
// embedded page. End-to-end tests build the application through this too,
// on services of their own where the real ones would not do.
class Application {
 public:
  explicit Application(Platform& platform = system_platform());
  // Stops the work in flight and joins the pool, so closing the window never
  // waits on it: a running scan ends its lsof (and what that started), a
  // termination waiting out its second gives up before its SIGKILL, and
  // calls still queued fail at once.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Opens the main window on the embedded page with page calls going to the
  // dispatcher (or hands `start` to the window open in the session), or
  // says why it could not.
  Expected<std::unique_ptr<shell::Shell>, std::string> open_window(
      const shell::StartRequest& start = {});

 private:
  StopSignal stop_;
  StoppableSignaller signaller_;
  Platform platform_;
  asio::thread_pool pool_;
  Dispatcher dispatcher_;
};

}  // namespace tidewatch
