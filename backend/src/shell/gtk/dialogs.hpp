#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tidewatch::shell::gtk {

// What the page asks a native dialog to show.
struct DialogRequest {
  std::string kind;  // "message", "ask" or "confirm"
  std::string text;
  std::string title;  // empty: the product's name
  std::string level;  // "info", "warning" or "error"
};

// Shows the bridge's native dialogs, modal to the main window, and answers
// the page when one is dismissed: null for a message, true or false for a
// question. A dialog destroyed unanswered (its window closed under it)
// answers as dismissed.
void show_dialog(GtkWindow* parent, const std::string& product_name, const DialogRequest& request,
                 WebKitScriptMessageReply* reply);

}  // namespace tidewatch::shell::gtk
