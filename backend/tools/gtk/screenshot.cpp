// tidewatch-screenshot OUTPUT.png
//
// Opens the main window as main() does, in English and past the first-run
// welcome, waits until the port table shows the scan's rows, and saves the
// window's pixels as read back from the X server. For scripts/screenshot.sh,
// which gives it an Xvfb and a fresh data directory of its own.
// Depends on gtk+-3.0 and webkit2gtk-4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "main/application.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kUsageError = 2;

// Runs the GTK main loop until `done` holds or `timeout` has passed.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A ticking source so that a blocking iteration never sleeps past the deadline.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

void spin_for(std::chrono::milliseconds duration) {
  const auto until = Clock::now() + duration;
  spin_until([&] { return Clock::now() >= until; }, duration + 1s);
}

// Runs `script` in the page and returns its value as text, or "" when it
// threw or the page gave no answer in time.
std::string evaluate(WebKitWebView* view, const char* script) {
  struct Result {
    bool done = false;
    std::string text;
  };
  // The callback may still come after a timeout; it shares the result.
  auto result = std::make_shared<Result>();
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async_result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> pending(
            static_cast<std::shared_ptr<Result>*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                     async_result, nullptr);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          (*pending)->text = text;
          g_free(text);
          g_object_unref(value);
        }
        (*pending)->done = true;
      },
      new std::shared_ptr<Result>(result));
  spin_until([&] { return result->done; }, 30s);
  return result->text;
}

bool page_loaded(WebKitWebView* view) {
  return !webkit_web_view_is_loading(view) && evaluate(view, "document.readyState") == "complete";
}

int fail(const std::string& problem) {
  std::fprintf(stderr, "tidewatch-screenshot: %s\n", problem.c_str());
  return 1;
}

int take_screenshot(const char* output, const std::string& language, int width, int height) {
  tidewatch::Application application;
  // A window of its own even beside a Tidewatch open in the session.
  auto shell = application.open_window({.show_port = std::nullopt, .single_instance = false});
  if (!shell) return fail("cannot open the window: " + shell.error());
  auto& gtk = dynamic_cast<tidewatch::shell::gtk::GtkShell&>(**shell);
  WebKitWebView* view = gtk.web_view();
  if (width > 0 && height > 0) gtk_window_resize(gtk.window(), width, height);

  if (!spin_until([&] { return page_loaded(view); }, 60s)) return fail("the page did not load");
  // As a returning user sees it: the welcome and the tour already seen, in English.
  const std::string returning =
      "localStorage.setItem('tidewatch-welcome-seen', 'true');"
      "localStorage.setItem('tidewatch-guide-seen', 'true');"
      "localStorage.setItem('language', '" +
      language + "');location.reload(); 'reloading'";
  evaluate(view, returning.c_str());
  spin_for(500ms);
  if (!spin_until([&] { return page_loaded(view); }, 60s)) return fail("the page did not reload");

  // Rows drawn, no overlay or dialog left, spinner gone.
  const char* settled =
      "document.querySelectorAll('#portTableBody tr').length > 0 &&"
      "document.getElementById('loadingSpinner').classList.contains('hidden') &&"
      "![...document.querySelectorAll('.welcome-overlay, .guide-overlay, .modal')]"
      "  .some((element) => !element.classList.contains('hidden'))";
  if (!spin_until([&] { return evaluate(view, settled) == "true"; }, 60s))
    return fail("the port table did not fill; is lsof installed, and are ports open?");
  // Fonts, the status dot's fade and the table's layout settle in their own frames.
  spin_for(1500ms);

  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(gtk.window()));
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                 gdk_window_get_height(window));
  if (pixels == nullptr) return fail("cannot read the window's pixels");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixels, output, "png", &error, nullptr);
  g_object_unref(pixels);
  if (!saved) {
    const std::string cause = error->message;
    g_error_free(error);
    return fail(std::string("cannot write ") + output + ": " + cause);
  }
  std::printf("%s: %dx%d\n", output, gdk_window_get_width(window), gdk_window_get_height(window));
  // A web process whose view goes while it lives on waits for an exit that
  // only comes with this process; end it first.
  webkit_web_view_terminate_web_process(view);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The README's picture by default; a language and a size to look at the
  // page as other users see it.
  const std::string language = argc > 2 ? argv[2] : "en";
  int width = 0;
  int height = 0;
  if (argc < 2 || argc > 4 || (language != "en" && language != "zh") ||
      (argc == 4 && std::sscanf(argv[3], "%dx%d", &width, &height) != 2)) {
    std::fputs("usage: tidewatch-screenshot OUTPUT.png [en|zh [WIDTHxHEIGHT]]\n", stderr);
    return kUsageError;
  }
  return take_screenshot(argv[1], language, width, height);
}
