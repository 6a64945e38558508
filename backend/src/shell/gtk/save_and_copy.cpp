/*
 * Carries out the page's two commands that need the desktop: copying text and saving a list.
 * answer_shell_command decodes the arguments and settles a copy or a refusal at once. A save is
 * settled later: show_save_dialog parks the request and its reply with the dialog, and finish_save
 * picks them up when the user responds.
 */
#include "shell/gtk/save_and_copy.hpp"

#include <memory>
#include <utility>

#include "page_call/shell_requests.hpp"
#include "text/json_text.hpp"

namespace tidewatch::shell::gtk {
namespace {

struct PendingSave {
  SaveListRequest request;
  Reply reply;
};

void finish_save(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the ownership released to the signal in show_save_dialog, so every path below frees
  // the request and reply.
  std::unique_ptr<PendingSave> pending(static_cast<PendingSave*>(data));
  if (response != GTK_RESPONSE_ACCEPT) {
    // Cancelling is no error: the page gets null, where a finished save gives it the path.
    pending->reply.resolve(json_null());
  } else {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path == nullptr) {
      // A place that is no local file, such as a network location.
      pending->reply.reject("Failed to save the list: choose a folder on this computer");
    } else if (const auto failed = write_list_file(path, pending->request.content)) {
      pending->reply.reject(*failed);
    } else {
      pending->reply.resolve(json_string(path));
    }
    g_free(path);
  }
  // Drops the reference from gtk_file_chooser_native_new, which kept the dialog alive while it was
  // shown.
  g_object_unref(dialog);
}

void show_save_dialog(GtkWindow* parent, SaveListRequest request, Reply reply) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      "Save list", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), request.suggested_name.c_str());
  // The move comes after suggested_name has been read above.
  auto* pending = new PendingSave{std::move(request), std::move(reply)};
  g_signal_connect(dialog, "response", G_CALLBACK(finish_save), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

bool is_shell_command(std::string_view command) {
  return command == kSaveListCommand || command == kCopyTextCommand;
}

void answer_shell_command(std::string_view command, const nlohmann::json& arguments,
                          GtkWindow* parent, Reply reply) {
  if (command == kCopyTextCommand) {
    auto text = decode_copy_text(arguments);
    if (!text) {
      reply.reject(text.error());
      return;
    }
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->data(),
                           static_cast<gint>(text->size()));
    reply.resolve(json_boolean(true));
    return;
  }
  // Any command other than a copy is treated as a save, so callers check is_shell_command first.
  auto request = decode_save_list(arguments);
  if (!request) {
    reply.reject(request.error());
    return;
  }
  if (parent == nullptr) {
    reply.reject("Failed to save the list: the window has closed");
    return;
  }
  show_save_dialog(parent, std::move(*request), std::move(reply));
}

// The result is the failure: nullopt means the file was written, a string says why it was not.
std::optional<std::string> write_list_file(const std::string& path, const std::string& content) {
  GError* error = nullptr;
  if (g_file_set_contents(path.c_str(), content.data(), static_cast<gssize>(content.size()),
                          &error)) {
    return std::nullopt;
  }
  std::string text = "Failed to save the list: ";
  text += error->message;
  g_error_free(error);
  return text;
}

}  // namespace tidewatch::shell::gtk
