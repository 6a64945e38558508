#pragma once

// GTK 3 and WebKitGTK window shell. Depends on the pkg-config modules
// gtk+-3.0 and webkit2gtk-4.1 (2.40 or newer, for script message replies).
// This file holds the window and its lifecycle; the page scheme, the bridge
// handler, the dialogs, the drawing policy and the hop to the main thread
// each have a file of their own beside it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "shell/gtk/answer_shelf.hpp"
#include "shell/gtk/bridge_handler.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/port_requests.hpp"
#include "shell/shell.hpp"

namespace tidewatch::shell::gtk {

class GtkShell final : public Shell {
 public:
  GtkShell(const AppDescription& description, const assets::AssetTable& assets,
           CommandHandler handler, const StartRequest& start = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Everything up to a shown window loading the start page, or up to the
  // start handed to the window already open in the session; on failure, why.
  Expected<bool, std::string> open();

  int run() override;

  // For tests that drive the real window.
  GtkApplication* application() const { return application_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }

 private:
  // Sends this start to the instance that owns the session's window.
  void hand_over();
  static void show_port_action(GSimpleAction* action, GVariant* port, gpointer self);
  static void recover_page(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                           gpointer self);
  WebKitWebContext* create_web_context();
  void create_window();

  AppDescription description_;
  StartRequest start_;
  PortRequests port_requests_;
  // Before the scheme and the bridge, which hold it.
  AnswerShelf answer_shelf_;
  PageScheme page_scheme_;
  BridgeHandler bridge_;
  GtkApplication* application_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  std::deque<std::int64_t> page_reloads_;  // monotonic times, the latest last
};

// Removes the variables that make WebKit serve an inspector of the page over
// the network (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER, and any
// other WEBKIT_INSPECTOR_*). Must run before the first web view exists, since
// WebKit reads them once, then; returns the names removed.
std::vector<std::string> clear_inspector_environment();

}  // namespace tidewatch::shell::gtk
