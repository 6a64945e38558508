// GTK 3 and WebKitGTK window shell. Depends on the pkg-config modules
// gtk+-3.0 and webkit2gtk-4.1 (2.40 or newer, for script message replies).

#include "shell/gtk/gtk_shell.hpp"

#include <glib/gstdio.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "page_call/bridge_script.hpp"
#include "page_call/wire.hpp"
#include "text/json_text.hpp"

namespace tidewatch::shell::gtk {
namespace {

// The name of the script message handler the bridge script posts to.
constexpr std::string_view kBridgeHandlerName = "tidewatch";

// WebKit's script message handler: postMessage returns a promise of the
// handler's reply.
std::string bridge_post_function() {
  const std::string channel = "window.webkit.messageHandlers." + std::string(kBridgeHandlerName);
  return "((channel) => channel.postMessage.bind(channel))(" + channel + ")";
}

// A page whose web process keeps dying is not reloaded for ever: past this
// many reloads within the window, the user is told instead.
constexpr std::size_t kPageReloadsPerWindow = 3;
constexpr std::int64_t kPageReloadWindowMicroseconds = G_USEC_PER_SEC * 60;

bool is_page_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(kPageOrigin);
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> text;
  if (value != nullptr && jsc_value_is_string(value)) {
    // As bytes, so a string holding U+0000 keeps its full length.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    text.emplace(data == nullptr ? "" : std::string(data, size));
    g_bytes_unref(bytes);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

// Answers a page message; main thread only, like everything that touches WebKit.
void answer_page(WebKitScriptMessageReply* reply, JSCContext* context, Outcome outcome,
                 std::string_view json) {
  const std::string envelope = answer_envelope(outcome, json);
  JSCValue* value = jsc_value_new_string(context, envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

struct Delivery {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Outcome outcome;
  std::string json;
};

// The one hop from the command workers to the main thread. An idle source is
// used rather than g_main_context_invoke(), which may run the callback on a
// worker that manages to acquire the default context.
void deliver_on_main_thread(Delivery* delivery) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
        answer_page(delivery->reply, delivery->context, delivery->outcome, delivery->json);
        webkit_script_message_reply_unref(delivery->reply);
        g_object_unref(delivery->context);
        return G_SOURCE_REMOVE;
      },
      delivery, nullptr);
}

// The page's side of one command call, shared by the copies of the Reply
// handler. If the call is dropped without an answer, the page still hears back.
class PendingAnswer {
 public:
  PendingAnswer(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() {
    if (reply_ != nullptr)
      post(Outcome::rejected, tidewatch::json_string("the command ended without an answer"));
  }

  void post(Outcome outcome, std::string json) {
    deliver_on_main_thread(new Delivery{std::exchange(reply_, nullptr),
                                        std::exchange(context_, nullptr), outcome,
                                        std::move(json)});
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

struct DialogAnswer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool is_question;
};

GtkMessageType message_type(std::string_view level) {
  if (level == "error") return GTK_MESSAGE_ERROR;
  if (level == "warning") return GTK_MESSAGE_WARNING;
  return GTK_MESSAGE_INFO;
}

// A DRM render node is what a hardware GL driver needs; without one only
// software GL is left. Decided from the device files, so no GL context is made.
bool has_gpu_render_node() {
  GDir* directory = g_dir_open("/dev/dri", 0, nullptr);
  if (directory == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(directory)) {
    if (g_str_has_prefix(name, "renderD")) {
      gchar* path = g_build_filename("/dev/dri", name, nullptr);
      found = g_access(path, R_OK | W_OK) == 0;
      g_free(path);
      if (found) break;
    }
  }
  g_dir_close(directory);
  return found;
}

void close_window(GSimpleAction*, GVariant*, gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
}

void toggle_fullscreen(GSimpleAction*, GVariant*, gpointer window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
    gtk_window_unfullscreen(GTK_WINDOW(window));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(window));
  }
}

void quit_application(GSimpleAction*, GVariant*, gpointer application) {
  g_application_quit(G_APPLICATION(application));
}

void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                    std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

GtkShell::GtkShell(const AppDescription& description, const assets::AssetTable& assets,
                   CommandHandler handler)
    : description_(description), assets_(assets), handler_(std::move(handler)) {}

GtkShell::~GtkShell() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  if (web_context_ != nullptr) g_object_unref(web_context_);
  if (application_ != nullptr) g_object_unref(application_);
}

Expected<bool, std::string> GtkShell::open() {
  using Result = Expected<bool, std::string>;
  for (const std::string& name : clear_inspector_environment()) {
    g_printerr("%s: ignoring %s: the page is not inspectable from outside\n",
               description_.program_name.c_str(), name.c_str());
  }
  // Before GTK starts, so the X11 window class and the Wayland app id match the desktop entry.
  g_set_prgname(description_.program_name.c_str());
  // GLib allows one application name per process, and tests open several shells.
  static std::once_flag named;
  std::call_once(named, [&] { g_set_application_name(description_.product_name.c_str()); });
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return Result::failure(std::string("cannot open display") +
                           (display != nullptr ? std::string(" ") + display : std::string()));
  }

  // Not unique: a second start opens a second window instead of handing its
  // start to the first over D-Bus, as a plain GTK program would.
  application_ = gtk_application_new(description_.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (shell->window_ != nullptr) gtk_window_present(shell->window_);
                   }),
                   this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
    std::string cause = error->message;
    g_error_free(error);
    return Result::failure("cannot register the application: " + cause);
  }
  static const GActionEntry kApplicationActions[] = {
      {"quit", quit_application, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(application_), kApplicationActions,
                                  G_N_ELEMENTS(kApplicationActions), application_);
  const char* quit_keys[] = {"<Control>q", nullptr};
  const char* close_keys[] = {"<Control>w", nullptr};
  const char* fullscreen_keys[] = {"F11", nullptr};
  gtk_application_set_accels_for_action(application_, "app.quit", quit_keys);
  gtk_application_set_accels_for_action(application_, "win.close", close_keys);
  gtk_application_set_accels_for_action(application_, "win.toggle-fullscreen", fullscreen_keys);

  web_context_ = create_web_context();
  create_window();
  return true;
}

int GtkShell::run() { return g_application_run(G_APPLICATION(application_), 0, nullptr); }

WebKitWebContext* GtkShell::create_web_context() {
  // Local storage lives here; it is keyed by the page's origin, which must
  // therefore never change.
  gchar* data_directory =
      g_build_filename(g_get_user_data_dir(), description_.program_name.c_str(), nullptr);
  gchar* cache_directory =
      g_build_filename(g_get_user_cache_dir(), description_.program_name.c_str(), nullptr);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_directory, "base-cache-directory", cache_directory, nullptr);
  g_free(data_directory);
  g_free(cache_directory);

  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // One local page: no page cache, no back-forward cache, small memory caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "tidewatch", serve_asset, this, nullptr);
  return context;
}

void GtkShell::create_window() {
  window_ = GTK_WINDOW(gtk_application_window_new(application_));
  gtk_window_set_title(window_, description_.window.title.c_str());
  gtk_window_set_default_size(window_, description_.window.width, description_.window.height);
  gtk_window_set_resizable(window_, description_.window.resizable);
  // Found in the icon theme once installed; without it the window manager's default shows.
  gtk_window_set_icon_name(window_, description_.program_name.c_str());
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->window_ = nullptr;
                     shell->web_view_ = nullptr;
                   }),
                   this);
  static const GActionEntry kWindowActions[] = {
      {"close", close_window, nullptr, nullptr, nullptr, {}},
      {"toggle-fullscreen", toggle_fullscreen, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(window_), kWindowActions,
                                  G_N_ELEMENTS(kWindowActions), window_);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler_name(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, handler_name.c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(receive_bridge_message), this);
  const std::string bridge = bridge_script(bridge_post_function());
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // No developer tools in any build: with them, anyone who can reach the page
  // could call the commands with this program's rights.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, nullptr);
  // Without a GPU, WebKit composites through a software GL that costs the web
  // process about 100 MiB and slows the first paint; plain software drawing
  // is cheaper for this page.
  if (g_getenv("LIBGL_ALWAYS_SOFTWARE") != nullptr || !has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  web_view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(decide_policy), this);
  // window.open() reaches only "create", never "decide-policy".
  g_signal_connect(web_view_, "create", G_CALLBACK(refuse_new_window), this);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(recover_page), this);

  // The minimum is set on the web view so it bounds the inner size, not the frame.
  gtk_widget_set_size_request(GTK_WIDGET(web_view_), description_.window.min_width,
                              description_.window.min_height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_widget_grab_focus(GTK_WIDGET(web_view_));
  webkit_web_view_load_uri(web_view_, std::string(kPageOrigin).c_str());
}

void GtkShell::recover_page(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                            gpointer self) {
  // Ended on purpose, as when the window goes: nothing to recover.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* shell = static_cast<GtkShell*>(self);
  const char* program = shell->description_.program_name.c_str();
  const char* why =
      reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  const std::int64_t now = g_get_monotonic_time();
  auto& reloads = shell->page_reloads_;
  while (!reloads.empty() && now - reloads.front() > kPageReloadWindowMicroseconds) {
    reloads.pop_front();
  }
  if (reloads.size() >= kPageReloadsPerWindow) {
    g_printerr("%s: the page's web process %s again; not reloading it\n", program, why);
    GtkWidget* dialog = gtk_message_dialog_new(
        shell->window_, static_cast<GtkDialogFlags>(GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "The page stopped working");
    gtk_message_dialog_format_secondary_text(
        GTK_MESSAGE_DIALOG(dialog),
        "Its web process %s %zu times within a minute, so it is not reloaded again. "
        "Restart %s to continue.",
        why, reloads.size() + 1, shell->description_.product_name.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), shell->description_.product_name.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
    return;
  }
  reloads.push_back(now);
  g_printerr("%s: the page's web process %s; reloading the page\n", program, why);
  webkit_web_view_load_uri(web_view, std::string(kPageOrigin).c_str());
}

void GtkShell::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
  const auto& shell = *static_cast<GtkShell*>(self);
  const auto not_found = [request](std::string_view path) {
    finish_request(request, 404, "text/plain", "not found: " + std::string(path));
  };
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!is_page_uri(webkit_uri_scheme_request_get_uri(request)) || path == nullptr) {
    not_found(path == nullptr ? "" : path);
    return;
  }
  gchar* decoded = g_uri_unescape_string(path, nullptr);
  if (decoded == nullptr) {
    not_found(path);
    return;
  }
  const std::string key = std::string_view(decoded) == "/" ? shell.description_.window.start_page
                                                           : std::string(decoded);
  g_free(decoded);
  std::optional<std::string> bytes = shell.assets_.read(key);
  if (!bytes) {
    not_found(key);
    return;
  }
  finish_request(request, 200, assets::content_type_for(key), std::move(*bytes));
}

gboolean GtkShell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (is_page_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
        return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // WebKit would download what it cannot show; the page never asks for that.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

GtkWidget* GtkShell::refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

gboolean GtkShell::receive_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                          WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  JSCContext* context = jsc_value_get_context(message);
  const char* uri =
      shell->web_view_ != nullptr ? webkit_web_view_get_uri(shell->web_view_) : nullptr;
  if (!is_page_uri(uri)) {
    answer_page(
        reply, context, Outcome::rejected,
        tidewatch::json_string("the bridge answers only pages of " + std::string(kPageOrigin)));
    return TRUE;
  }
  const std::optional<std::string> kind =
      jsc_value_is_object(message) ? string_property(message, "kind") : std::nullopt;
  if (kind == "invoke") {
    shell->invoke_command(message, reply);
  } else if (kind == "message" || kind == "ask" || kind == "confirm") {
    shell->show_dialog(*kind, message, reply);
  } else {
    answer_page(reply, context, Outcome::rejected,
                tidewatch::json_string("unknown bridge request"));
  }
  return TRUE;
}

void GtkShell::invoke_command(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(message);
  const std::optional<std::string> command = string_property(message, "command");
  if (!command) {
    answer_page(reply, context, Outcome::rejected,
                tidewatch::json_string("the command name must be a string"));
    return;
  }
  const std::optional<std::string> arguments_text = string_property(message, "args");
  auto arguments = parse_arguments(*command, arguments_text.value_or("{}"));
  if (!arguments) {
    answer_page(reply, context, Outcome::rejected, tidewatch::json_string(arguments.error()));
    return;
  }
  auto answer = std::make_shared<PendingAnswer>(reply, context);
  try {
    handler_(*command, std::move(arguments.value()),
             Reply([answer](Outcome outcome, std::string json) {
               answer->post(outcome, std::move(json));
             }));
  } catch (const std::exception&) {
    // Nothing may unwind into GTK; a call the handler dropped is answered when
    // the last copy of `answer` goes.
  }
}

void GtkShell::show_dialog(const std::string& kind, JSCValue* message,
                           WebKitScriptMessageReply* reply) {
  const std::string text = string_property(message, "text").value_or("");
  const std::string title = string_property(message, "title").value_or("");
  const std::string level = string_property(message, "level").value_or("info");
  const GtkButtonsType buttons = kind == "ask"       ? GTK_BUTTONS_YES_NO
                                 : kind == "confirm" ? GTK_BUTTONS_OK_CANCEL
                                                     : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(
      window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      message_type(level), buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog),
                       title.empty() ? description_.product_name.c_str() : title.c_str());
  auto* answer = new DialogAnswer{webkit_script_message_reply_ref(reply),
                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                  kind != "message"};
  g_signal_connect(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        std::unique_ptr<DialogAnswer> answer(static_cast<DialogAnswer*>(data));
        const bool accepted = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
        answer_page(answer->reply, answer->context, Outcome::resolved,
                    !answer->is_question ? "null"
                    : accepted           ? "true"
                                         : "false");
        webkit_script_message_reply_unref(answer->reply);
        g_object_unref(answer->context);
        gtk_widget_destroy(GTK_WIDGET(dialog));
      }),
      answer);
  gtk_widget_show(dialog);
}

std::vector<std::string> clear_inspector_environment() {
  std::vector<std::string> names;
  gchar** variables = g_listenv();
  for (gchar** name = variables; *name != nullptr; ++name) {
    if (g_str_has_prefix(*name, "WEBKIT_INSPECTOR")) names.emplace_back(*name);
  }
  g_strfreev(variables);
  for (const std::string& name : names) g_unsetenv(name.c_str());
  return names;
}

}  // namespace tidewatch::shell::gtk

namespace tidewatch::shell {

Expected<std::unique_ptr<Shell>, std::string> build_shell(const AppDescription& description,
                                                          const assets::AssetTable& assets,
                                                          CommandHandler handler) {
  using Result = Expected<std::unique_ptr<Shell>, std::string>;
  auto shell = std::make_unique<gtk::GtkShell>(description, assets, std::move(handler));
  auto opened = shell->open();
  if (!opened) return Result::failure(opened.error());
  return Result(std::unique_ptr<Shell>(std::move(shell)));
}

}  // namespace tidewatch::shell
