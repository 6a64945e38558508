/*
 * Takes each message the page posts through WebKit to an answer. `install` sets up both ends, the
 * native handler and the script in the page; `receive` then checks the view's address, reads the
 * message's `kind` and passes the message to `invoke_command`, to a dialog or to a rejection. The
 * reply object travels along with it, so a dialog can answer long after `receive` has returned.
 * Until `attach` gives a view, the address checked is null.
 */
#include "shell/gtk/bridge_handler.hpp"

#include <optional>
#include <utility>

#include "page_call/bridge_script.hpp"
#include "page_call/wire.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/pending_reply.hpp"
#include "shell/gtk/save_and_copy.hpp"
#include "text/json_text.hpp"

namespace tidewatch::shell::gtk {
namespace {

// The name of the script message handler the bridge script posts to.
constexpr std::string_view kBridgeHandlerName = "tidewatch";

// WebKit's script message handler: postMessage returns a promise of the
// handler's reply.
std::string bridge_post_function() {
  const std::string channel = "window.webkit.messageHandlers." + std::string(kBridgeHandlerName);
  // `postMessage` needs its channel as `this` and throws when called as a bare function, so `bind`
  // fixes the receiver.
  return "((channel) => channel.postMessage.bind(channel))(" + channel + ")";
}

// Gives nothing when the property is absent or not a string: a missing one comes back as
// undefined, which fails the string test, and a number 5 does not become "5". Each caller picks
// its own default or rejects.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (value != nullptr && jsc_value_is_string(value)) {
    // As bytes, so a string holding U+0000 keeps its full length.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // GLib may give null data for zero bytes, and a std::string must not be built from a null
    // pointer.
    text.emplace(data == nullptr ? "" : std::string(data, size));
    g_bytes_unref(bytes);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

void reject_now(WebKitScriptMessageReply* reply, std::string_view message) {
  const std::string json = json_string(message);
  PendingReply(reply, Outcome::rejected, json).answer(Outcome::rejected, json);
}

}  // namespace

void BridgeHandler::install(WebKitUserContentManager* content) {
  const std::string name(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(),
                                                                         nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + name).c_str(),
                   G_CALLBACK(receive), this);
  const std::string script = bridge_script(bridge_post_function());
  // Injected at document start, so the bridge is there before the page's own scripts run, and only
  // into the top frame, so embedded frames do not get it.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

gboolean BridgeHandler::receive(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer self) {
  auto* bridge = static_cast<BridgeHandler*>(self);
  // The view is null once the window has gone, and WebKit must not be asked for the address of a
  // null view.
  const char* uri =
      bridge->web_view_ != nullptr ? webkit_web_view_get_uri(bridge->web_view_) : nullptr;
  if (!is_page_uri(uri)) {
    reject_now(reply, "the bridge answers only pages of " + std::string(kPageOrigin));
    return TRUE;
  }
  // A message that is not an object, or whose `kind` is not a string, leaves this empty; it then
  // equals none of the names below and is rejected as unknown.
  const std::optional<std::string> kind =
      jsc_value_is_object(message) ? string_property(message, "kind") : std::nullopt;
  if (kind == "invoke") {
    bridge->invoke_command(message, reply);
  } else if (kind == "message" || kind == "ask" || kind == "confirm") {
    show_dialog(bridge->window_, bridge->product_name_,
                {
                    .kind = *kind,
                    .text = string_property(message, "text").value_or(""),
                    .title = string_property(message, "title").value_or(""),
                    .level = string_property(message, "level").value_or("info"),
                },
                reply);
  } else {
    reject_now(reply, "unknown bridge request");
  }
  // TRUE tells WebKit that the message is handled, even when its reply is still to come.
  return TRUE;
}

void BridgeHandler::invoke_command(JSCValue* message, WebKitScriptMessageReply* reply) {
  const std::optional<std::string> command = string_property(message, "command");
  if (!command) {
    reject_now(reply, "the command name must be a string");
    return;
  }
  // The arguments travel as JSON text inside the message; a call without them is parsed as "{}".
  const std::optional<std::string> arguments_text = string_property(message, "args");
  auto arguments = parse_arguments(*command, arguments_text.value_or("{}"));
  if (!arguments) {
    reject_now(reply, arguments.error());
    return;
  }
  // The two doors the page has to the desktop: they need the window, so the
  // shell answers them here rather than the command pool.
  if (is_shell_command(*command)) {
    answer_shell_command(*command, arguments.value(), window_,
                         Reply(reply_on_main_thread(reply, &shelf_)));
    return;
  }
  try {
    handler_(*command, std::move(arguments.value()), Reply(reply_on_main_thread(reply, &shelf_)));
  } catch (const std::exception&) {
    // Nothing may unwind into GTK; a call the handler dropped is answered when
    // the last copy of its reply goes.
  }
}

}  // namespace tidewatch::shell::gtk
