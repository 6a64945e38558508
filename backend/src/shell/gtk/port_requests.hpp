#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tidewatch::shell::gtk {

// Hands the page a port to show. At the window's start the port is there
// before the page's scripts run, as window.tidewatchStart.showPort, so the
// page can leave out its welcome; later starts in the session call the
// page's window.showPort(port). Either way only a number reaches the page:
// the script is fixed text around a validated integer.
class PortRequests {
 public:
  PortRequests() = default;
  ~PortRequests();
  PortRequests(const PortRequests&) = delete;
  PortRequests& operator=(const PortRequests&) = delete;

  // Before the window's first load: its page starts with `port` shown.
  void install_start(WebKitUserContentManager* content, std::uint16_t port);
  // The view whose page shows the ports; null once it has gone.
  void attach(WebKitWebView* web_view) { web_view_ = web_view; }
  // Shows `port` now, or once the page has loaded. Port 0 is ignored.
  void show(std::uint16_t port);
  // From the view's load-changed signal.
  void load_changed(WebKitLoadEvent event);

  // The script the page runs for `port`.
  static std::string show_script(std::uint16_t port);

 private:
  WebKitWebView* web_view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitUserScript* start_script_ = nullptr;
  bool page_loaded_ = false;
  std::optional<std::uint16_t> pending_;
};

}  // namespace tidewatch::shell::gtk
