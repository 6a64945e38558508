#include "shell/gtk/gtk_shell.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "shell/gtk/drawing_policy.hpp"
#include "shell/gtk/navigation_policy.hpp"
#include "shell/gtk/pending_reply.hpp"

namespace tidewatch::shell::gtk {
namespace {

// A page whose web process keeps dying is not reloaded for ever: past this
// many reloads within the window, the user is told instead.
constexpr std::size_t kPageReloadsPerWindow = 3;
constexpr std::int64_t kPageReloadWindowMicroseconds = G_USEC_PER_SEC * 60;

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

}  // namespace

GtkShell::GtkShell(const AppDescription& description, const assets::AssetTable& assets,
                   CommandHandler handler, const StartRequest& start)
    : description_(description),
      start_(start),
      page_scheme_(assets, description.window.start_page, answer_shelf_),
      bridge_(std::move(handler), description.product_name, answer_shelf_) {}

GtkShell::~GtkShell() {
  // Its dialogs go with the window and answer as dismissed.
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  // The loop has ended: a reply still waiting, on a command the closing
  // application is stopping, is answered now rather than left to a loop that
  // will not run again. Waiting for such a command here would hold up the
  // exit, as its work is only stopped once the shell is gone.
  PendingReply::answer_all_with_fallback();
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

  // One instance per user session: registering finds the instance whose
  // window is open, if any, on the session bus, and this start goes to it.
  // Without a session bus, GLib registers every start as its own primary.
  application_ = gtk_application_new(
      description_.identifier.c_str(),
      start_.single_instance ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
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
  if (g_application_get_is_remote(G_APPLICATION(application_))) {
    hand_over();
    return true;
  }
  static const GActionEntry kApplicationActions[] = {
      {"quit", quit_application, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(application_), kApplicationActions,
                                  G_N_ELEMENTS(kApplicationActions), application_);
  // Later starts in the session with --show-port; "q" is D-Bus's uint16,
  // so the bus delivers nothing but a port number.
  static const GActionEntry kShowPortAction[] = {
      {"show-port", show_port_action, "q", nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(application_), kShowPortAction,
                                  G_N_ELEMENTS(kShowPortAction), this);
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

int GtkShell::run() {
  // Run on a start handed over, it asks the open window to come forward,
  // sends what is still queued and leaves the bus, and returns at once.
  return g_application_run(G_APPLICATION(application_), 0, nullptr);
}

void GtkShell::hand_over() {
  // Sent now, without waiting for an answer; run() brings the window
  // forward after it, on the same connection.
  if (start_.show_port) {
    g_action_group_activate_action(G_ACTION_GROUP(application_), "show-port",
                                   g_variant_new_uint16(*start_.show_port));
  }
}

void GtkShell::show_port_action(GSimpleAction*, GVariant* port, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->window_ != nullptr) gtk_window_present(shell->window_);
  shell->port_requests_.show(g_variant_get_uint16(port));
}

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
  page_scheme_.register_on(context);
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
                     shell->bridge_.attach(nullptr, nullptr);
                     shell->port_requests_.attach(nullptr);
                   }),
                   this);
  static const GActionEntry kWindowActions[] = {
      {"close", close_window, nullptr, nullptr, nullptr, {}},
      {"toggle-fullscreen", toggle_fullscreen, nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(window_), kWindowActions,
                                  G_N_ELEMENTS(kWindowActions), window_);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  bridge_.install(content);
  if (start_.show_port) port_requests_.install_start(content, *start_.show_port);

  // No developer tools in any build: with them, anyone who can reach the page
  // could call the commands with this program's rights.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, nullptr);
  apply_drawing_policy(settings);

  web_view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  keep_on_page(web_view_);
  g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(recover_page), this);
  // Answers kept for a page that has gone would never be fetched.
  g_signal_connect(web_view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     if (event == WEBKIT_LOAD_COMMITTED) shell->answer_shelf_.clear();
                     shell->port_requests_.load_changed(event);
                   }),
                   this);
  bridge_.attach(web_view_, window_);
  port_requests_.attach(web_view_);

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
  auto* shell = static_cast<GtkShell*>(self);
  // The page that was to fetch them has gone with its process.
  shell->answer_shelf_.clear();
  // Ended on purpose, as when the window goes: nothing to recover.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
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
                                                          CommandHandler handler,
                                                          const StartRequest& start) {
  using Result = Expected<std::unique_ptr<Shell>, std::string>;
  auto shell = std::make_unique<gtk::GtkShell>(description, assets, std::move(handler), start);
  auto opened = shell->open();
  if (!opened) return Result::failure(opened.error());
  return Result(std::unique_ptr<Shell>(std::move(shell)));
}

}  // namespace tidewatch::shell
