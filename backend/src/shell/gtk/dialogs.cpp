/*
 * Turns a request from the page into a GTK message dialog and the user's response into JSON.
 * `show_dialog` returns as soon as the dialog is shown, without a nested main loop, so what the
 * answer needs lives on the heap until the "response" handler is released.
 */
#include "shell/gtk/dialogs.hpp"

#include <string_view>

#include "shell/gtk/pending_reply.hpp"
#include "text/json_text.hpp"

namespace tidewatch::shell::gtk {
namespace {

struct DialogAnswer {
  PendingReply reply;
  bool is_question;
};

// An unknown level is shown as information rather than refused.
GtkMessageType message_type(std::string_view level) {
  if (level == "error") return GTK_MESSAGE_ERROR;
  if (level == "warning") return GTK_MESSAGE_WARNING;
  return GTK_MESSAGE_INFO;
}

// A question's answer is whether it was accepted; a message's is null.
std::string dialog_answer(bool is_question, bool accepted) {
  return is_question ? json_boolean(accepted) : json_null();
}

}  // namespace

void show_dialog(GtkWindow* parent, const std::string& product_name, const DialogRequest& request,
                 WebKitScriptMessageReply* reply) {
  const bool is_question = request.kind != "message";
  const GtkButtonsType buttons = request.kind == "ask"       ? GTK_BUTTONS_YES_NO
                                 : request.kind == "confirm" ? GTK_BUTTONS_OK_CANCEL
                                                             : GTK_BUTTONS_OK;
  // The text goes through "%s" because GTK reads this argument as a printf format: a page's "100%
  // done" would otherwise be misread.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      message_type(request.level), buttons, "%s", request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       request.title.empty() ? product_name.c_str() : request.title.c_str());
  // Owned by the signal handler, so it goes, and answers, with the dialog.
  // A question closed without an answer is declined.
  auto* answer = new DialogAnswer{
      PendingReply(reply, Outcome::resolved, dialog_answer(is_question, false)), is_question};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto* answer = static_cast<DialogAnswer*>(data);
        // No, Cancel and closing the dialog all count as not accepted.
        const bool accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
        // Sent before the dialog is destroyed, since destroying it drops the handler that owns
        // `answer`, whose fallback is a declined question.
        answer->reply.answer(Outcome::resolved, dialog_answer(answer->is_question, accepted));
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      answer, [](gpointer data, GClosure*) { delete static_cast<DialogAnswer*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

}  // namespace tidewatch::shell::gtk
