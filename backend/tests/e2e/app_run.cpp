/*
 * Runs the application inside the test process and lets a test wait for it on the same thread, by
 * turning the default GLib main context until a condition holds. evaluate() is the base of the
 * page helpers: it starts a script, spins until the callback has filled a shared result and
 * returns text, which the waits, reloads and row searches compare. Waits report a timeout as false
 * and evaluate() as "<timeout>", while evaluate_json() and save_snapshot() throw. The page helpers
 * need the shell, so none may be called after run_and_end().
 */
#include "app_run.hpp"

#include <cairo.h>

#include <memory>
#include <stdexcept>

namespace tidewatch::testing {

using namespace std::chrono_literals;

// `done` is called once per turn and once more at the end, so a condition met in the last turn
// still counts. It may spin itself, as those that call evaluate() do; the deadline is checked only
// between turns, so such a call can run past `timeout`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source so a blocking iteration never sleeps past the deadline.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// The extra second keeps the timeout of spin_until() behind `until`, so the condition is what
// normally ends the wait.
void spin_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  spin_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + 1s);
}

AppRun::AppRun(Platform& platform, const shell::StartRequest& start)
    : application_(std::make_unique<Application>(platform)) {
  auto shell = application_->open_window(start);
  if (!shell) throw std::runtime_error("cannot open the window: " + shell.error());
  shell_ = std::move(*shell);
  // Borrowed from shell_, which owns the object, so it is valid only while shell_ holds it.
  gtk_ = dynamic_cast<shell::gtk::GtkShell*>(shell_.get());
}

AppRun::~AppRun() {
  if (!shell_) return;  // ended by run_and_end()
  // A web process whose view goes while the process lives on waits for an
  // exit that only comes with the process; end it first.
  if (gtk_->web_view() != nullptr) webkit_web_view_terminate_web_process(gtk_->web_view());
  shell_.reset();
  // Lets the main loop handle what closing the shell left pending, while application_ still
  // exists; members go only after this body.
  spin_for(200ms);
}

int AppRun::run_and_end(const std::function<void()>& quit) {
  // The loop calls the copy later, so it lives on the heap. Returning G_SOURCE_REMOVE drops the
  // source, and its destroy callback then deletes the copy.
  auto* pending = new std::function<void()>(quit);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      pending, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  const int status = shell_->run();
  // The shell goes before the application it came from. The empty shell_ also tells the destructor
  // that nothing is left to end.
  shell_.reset();
  application_.reset();
  return status;
}

bool AppRun::wait_for_page() {
  return spin_until([&] {
    return !webkit_web_view_is_loading(web_view()) &&
           evaluate("return document.readyState") == "complete";
  });
}

// The old document is marked with a window property that a new one lacks. Until the switch the
// script reads "complete true", afterwards "complete undefined", so the finished old page is never
// taken for the new one.
bool AppRun::reload() {
  if (evaluate("window.e2eOldDocument = true; return 'marked'") != "marked") return false;
  webkit_web_view_reload(web_view());
  return spin_until([&] {
    return !webkit_web_view_is_loading(web_view()) &&
           evaluate("return `${document.readyState} ${window.e2eOldDocument}`") ==
               "complete undefined";
  });
}

bool AppRun::reload_quiet(const std::string& language) {
  // dump() makes a quoted and escaped script literal, so "de" arrives as const language = "de". An
  // empty string is false in JavaScript and leaves the stored language alone.
  const nlohmann::json stored = language;
  return evaluate(R"(
           localStorage.setItem('tidewatch-welcome-seen', 'true');
           localStorage.setItem('tidewatch-guide-seen', 'true');
           localStorage.setItem('autoRefresh', 'false');
           const language = )" +
                  stored.dump() + R"(;
           if (language) localStorage.setItem('language', language);
           return 'stored')") == "stored" &&
         reload();
}

std::string AppRun::evaluate(const std::string& body, std::chrono::milliseconds timeout) const {
  struct Result {
    bool done = false;
    std::string text;
  };
  // Shared with the callback, which may still come after a timeout.
  auto result = std::make_shared<Result>();
  // The callback gets its own heap-held reference. After a timeout it still writes into a live
  // Result, and its unique_ptr then releases that reference.
  auto* pending = new std::shared_ptr<Result>(result);
  webkit_web_view_call_async_javascript_function(
      web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async_result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> pending(
            static_cast<std::shared_ptr<Result>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), async_result, &error);
        if (value == nullptr) {
          (*pending)->text = std::string("<error> ") + error->message;
          g_error_free(error);
        } else {
          // Both branches return memory from the GLib allocator, so one g_free() serves both.
          gchar* text =
              jsc_value_is_undefined(value) ? g_strdup("<undefined>") : jsc_value_to_string(value);
          (*pending)->text = text;
          g_free(text);
          g_object_unref(value);
        }
        (*pending)->done = true;
      },
      pending);
  if (!spin_until([&] { return result->done; }, timeout)) return "<timeout>";
  return result->text;
}

nlohmann::json AppRun::evaluate_json(const std::string& body) const {
  const std::string text = evaluate(body);
  // Parsing without exceptions gives a discarded value on bad input, so the error can quote what
  // the page returned, be it "<timeout>" or a script error, cut to 500 characters.
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded())
    throw std::runtime_error("page script gave no JSON: " + text.substr(0, 500));
  return value;
}

std::pair<int, int> save_snapshot(WebKitWebView* view, const std::filesystem::path& path) {
  struct Result {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  };
  // Shared with the callback, which may still come after a timeout.
  auto result = std::make_shared<Result>();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* async_result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> pending(
            static_cast<std::shared_ptr<Result>*>(data));
        GError* error = nullptr;
        (*pending)->surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async_result, &error);
        if (error != nullptr) {
          (*pending)->error = error->message;
          g_error_free(error);
        }
        (*pending)->done = true;
      },
      new std::shared_ptr<Result>(result));
  if (!spin_until([&] { return result->done; }, 60s))
    throw std::runtime_error("no snapshot within a minute");
  if (result->surface == nullptr)
    throw std::runtime_error("cannot take a snapshot: " + result->error);
  const cairo_status_t written = cairo_surface_write_to_png(result->surface, path.c_str());
  // The size is read before the surface is destroyed, and the write status is checked only
  // afterwards, so a failed write releases the surface too.
  const std::pair<int, int> size{cairo_image_surface_get_width(result->surface),
                                 cairo_image_surface_get_height(result->surface)};
  cairo_surface_destroy(result->surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("cannot write " + path.string() + ": " +
                             cairo_status_to_string(written));
  }
  return size;
}

// The input event is sent only when the search text changes, so polling with the same pid does not
// filter the table again. Port and pid must equal the whole cell text: a search for 41 may leave a
// row of 412 in view, but that row is not taken.
std::string row_lookup(int port, pid_t pid) {
  const std::string digits = std::to_string(pid);
  return "const search = document.getElementById('searchInput');\n"
         "if (search.value !== '" +
         digits + "') { search.value = '" + digits +
         "'; search.dispatchEvent(new Event('input')); }\n"
         "const row = Array.from(document.querySelectorAll('#portTableBody tr')).find((row) =>"
         " row.cells[0].textContent === '" +
         std::to_string(port) + "' && row.cells[3].textContent === '" + digits + "');\n";
}

// Each poll looks for the row first and presses Refresh only if it is missing and the button is
// enabled, so no click falls on a disabled button.
bool wait_for_row(AppRun& app, int port, pid_t pid) {
  return spin_until(
      [&] {
        return app.evaluate(row_lookup(port, pid) + R"(
          const refresh = document.getElementById('refreshBtn');
          if (!row && !refresh.disabled) refresh.click();
          return row ? 'listed' : 'waiting')") == "listed";
      },
      std::chrono::seconds(120));
}

}  // namespace tidewatch::testing
