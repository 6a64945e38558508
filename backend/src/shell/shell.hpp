#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "assets/asset_table.hpp"
#include "base/expected.hpp"
#include "page_call/reply.hpp"

namespace tidewatch::shell {

// The one window the application opens.
struct WindowSettings {
  std::string title;
  std::string start_page;  // asset key shown at the origin's root
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
};

// What the program tells the window shell about itself.
struct AppDescription {
  std::string product_name;
  std::string program_name;  // lower-case word for the process, data directory and desktop entry
  std::string version;
  std::string identifier;  // reverse-domain application id
  WindowSettings window;
};

// What one start of the program asks of the window.
struct StartRequest {
  // Set the page's search to this port, and leave out the first-run welcome
  // (without counting it as seen).
  std::optional<std::uint16_t> show_port;
  // One window per user session: a start while a window is open in the
  // session hands itself to that window (over the session bus) instead of
  // opening a second one. Without a session bus every start stands alone.
  bool single_instance = true;
};

// Receives every command call of the page. It must not block, and it answers
// `reply` exactly once, from any thread.
using CommandHandler =
    std::function<void(std::string_view command, nlohmann::json arguments, Reply reply)>;

// A window shell whose window is open and loading the start page.
class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop on the calling (main) thread until the application
  // ends; returns the process exit status. A start handed to the window
  // already open has nothing to run and returns 0 at once.
  virtual int run() = 0;
};

// Opens the application's window with this platform's shell (or hands the
// start to the one open), or says why it could not.
Expected<std::unique_ptr<Shell>, std::string> build_shell(const AppDescription& description,
                                                          const assets::AssetTable& assets,
                                                          CommandHandler handler,
                                                          const StartRequest& start = {});

}  // namespace tidewatch::shell
