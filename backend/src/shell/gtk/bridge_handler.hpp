#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/gtk/answer_shelf.hpp"
#include "shell/shell.hpp"

namespace tidewatch::shell::gtk {

// Carries the bridge's messages between the page and the command handler:
// registers the script message handler, injects the bridge script, accepts
// messages only from the page's own origin, and routes each to a command
// call or a native dialog. Every message is answered; a command's large
// answer by way of `shelf`.
class BridgeHandler {
 public:
  BridgeHandler(CommandHandler handler, std::string product_name, AnswerShelf& shelf)
      : handler_(std::move(handler)), product_name_(std::move(product_name)), shelf_(shelf) {}
  BridgeHandler(const BridgeHandler&) = delete;
  BridgeHandler& operator=(const BridgeHandler&) = delete;

  // The handler keeps a pointer to this object for as long as `content` lives.
  void install(WebKitUserContentManager* content);
  // The view whose page may call, and the window its dialogs belong to; null
  // for both once the window has gone.
  void attach(WebKitWebView* web_view, GtkWindow* window) {
    web_view_ = web_view;
    window_ = window;
  }

 private:
  static gboolean receive(WebKitUserContentManager* manager, JSCValue* message,
                          WebKitScriptMessageReply* reply, gpointer self);
  void invoke_command(JSCValue* message, WebKitScriptMessageReply* reply);

  CommandHandler handler_;
  std::string product_name_;
  AnswerShelf& shelf_;
  WebKitWebView* web_view_ = nullptr;
  GtkWindow* window_ = nullptr;
};

}  // namespace tidewatch::shell::gtk
