#pragma once

// GTK 3 and WebKitGTK window shell. Depends on the pkg-config modules
// gtk+-3.0 and webkit2gtk-4.1 (2.40 or newer, for script message replies).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tidewatch::shell::gtk {

// The page's private origin; every URI of the page starts with it.
inline constexpr std::string_view kPageOrigin = "tidewatch://localhost/";

class GtkShell final : public Shell {
 public:
  GtkShell(const AppDescription& description, const assets::AssetTable& assets,
           CommandHandler handler);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Everything up to a shown window loading the start page; on failure, why.
  Expected<bool, std::string> open();

  int run() override;

  // For tests that drive the real window.
  GtkApplication* application() const { return application_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return web_view_; }

 private:
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* refuse_new_window(WebKitWebView* web_view, WebKitNavigationAction* action,
                                      gpointer self);
  static gboolean receive_bridge_message(WebKitUserContentManager* manager, JSCValue* message,
                                         WebKitScriptMessageReply* reply, gpointer self);
  static void recover_page(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                           gpointer self);

  void invoke_command(JSCValue* message, WebKitScriptMessageReply* reply);
  void show_dialog(const std::string& kind, JSCValue* message, WebKitScriptMessageReply* reply);
  WebKitWebContext* create_web_context();
  void create_window();

  AppDescription description_;
  const assets::AssetTable& assets_;
  CommandHandler handler_;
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
