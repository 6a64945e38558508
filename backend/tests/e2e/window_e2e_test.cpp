// End-to-end tests of the real window: the application is built exactly as
// main() builds it, shown on a private Xvfb, and driven by page script.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main/application.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "xvfb.hpp"

namespace tidewatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs the GTK main loop on this thread until `done` holds or time runs out.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source so a blocking iteration never sleeps past the deadline.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

void spin_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  spin_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + 1s);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A TCP socket listening on a port of the loopback interface, as any server would.
class ListeningSocket {
 public:
  ListeningSocket() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot open a listening socket");
    }
    port_ = ntohs(address.sin_port);
  }
  ~ListeningSocket() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// One run of the application: built as main() builds it, window open, page loaded.
class AppRun {
 public:
  AppRun() {
    auto shell = application_->open_window();
    if (!shell) throw std::runtime_error("cannot open the window: " + shell.error());
    shell_ = std::move(*shell);
    gtk_ = dynamic_cast<shell::gtk::GtkShell*>(shell_.get());
  }
  ~AppRun() {
    // A web process whose view goes while the process lives on waits for an
    // exit that only comes with the process; end it first.
    if (gtk_->web_view() != nullptr) webkit_web_view_terminate_web_process(gtk_->web_view());
    shell_.reset();
    spin_for(200ms);
  }

  WebKitWebView* web_view() const { return gtk_->web_view(); }
  GtkWindow* window() const { return gtk_->window(); }
  bool window_open() const { return gtk_->window() != nullptr; }

  bool wait_for_page() {
    return spin_until([&] {
      return !webkit_web_view_is_loading(web_view()) && evaluate("return document.readyState") == "complete";
    });
  }

  // Runs `body` as an async function in the page and returns its result as a
  // string (a thrown error gives "<error> " and its message).
  std::string evaluate(const std::string& body, std::chrono::milliseconds timeout = 60s) const {
    struct Result {
      bool done = false;
      std::string text;
    };
    // Shared with the callback, which may still come after a timeout.
    auto result = std::make_shared<Result>();
    auto* pending = new std::shared_ptr<Result>(result);
    webkit_web_view_call_async_javascript_function(
        web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async_result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Result>> pending(static_cast<std::shared_ptr<Result>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async_result, &error);
          if (value == nullptr) {
            (*pending)->text = std::string("<error> ") + error->message;
            g_error_free(error);
          } else {
            gchar* text = jsc_value_is_undefined(value) ? g_strdup("<undefined>") : jsc_value_to_string(value);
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

  json evaluate_json(const std::string& body) const {
    const std::string text = evaluate(body);
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) throw std::runtime_error("page script gave no JSON: " + text.substr(0, 500));
    return value;
  }

 private:
  std::unique_ptr<Application> application_ = std::make_unique<Application>();
  std::unique_ptr<shell::Shell> shell_;
  shell::gtk::GtkShell* gtk_ = nullptr;
};

class Window : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app_.wait_for_page()); }
  AppRun app_;
};

TEST_F(Window, ServesThePageAndItsFilesFromThePrivateOrigin) {
  // Watch a fresh load of the page: every resource the web view fetched, with
  // the status and content type it was answered with.
  std::vector<WebKitWebResource*> resources;
  const gulong watcher = g_signal_connect(
      app_.web_view(), "resource-load-started",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer list) {
        static_cast<std::vector<WebKitWebResource*>*>(list)->push_back(WEBKIT_WEB_RESOURCE(g_object_ref(resource)));
      }),
      &resources);
  webkit_web_view_reload(app_.web_view());
  ASSERT_TRUE(app_.wait_for_page());
  g_signal_handler_disconnect(app_.web_view(), watcher);

  json served = json::object();
  for (WebKitWebResource* resource : resources) {
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    served[webkit_web_resource_get_uri(resource)] =
        response == nullptr ? json(nullptr)
                            : json({{"status", webkit_uri_response_get_status_code(response)},
                                    {"type", webkit_uri_response_get_mime_type(response)}});
    g_object_unref(resource);
  }
  EXPECT_EQ(served, json({
                        {"tidewatch://localhost/", {{"status", 200}, {"type", "text/html"}}},
                        {"tidewatch://localhost/styles.css", {{"status", 200}, {"type", "text/css"}}},
                        {"tidewatch://localhost/welcome.css", {{"status", 200}, {"type", "text/css"}}},
                        {"tidewatch://localhost/welcome.js", {{"status", 200}, {"type", "text/javascript"}}},
                        {"tidewatch://localhost/main.js", {{"status", 200}, {"type", "text/javascript"}}},
                    }));
  EXPECT_EQ(webkit_web_view_get_uri(app_.web_view()), std::string("tidewatch://localhost/"));

  const json page = app_.evaluate_json(R"(
    const documentText = await (await fetch('/')).text();
    const missing = await fetch('/nope.js');
    return JSON.stringify({ origin: location.origin, contentType: document.contentType, documentText,
      missingStatus: missing.status, styleSheets: document.styleSheets.length,
      scriptsRan: typeof welcomeSystem, bridge: typeof window.tidewatch.invoke });
  )");
  EXPECT_EQ(page["contentType"], "text/html");
  EXPECT_EQ(page["documentText"], read_file(fs::path(TIDEWATCH_PAGE_DIR) / "index.html"));
  EXPECT_EQ(page["missingStatus"], 404);
  EXPECT_EQ(page["styleSheets"], 2);
  EXPECT_EQ(page["scriptsRan"], "object");
  EXPECT_EQ(page["bridge"], "function");
}

TEST_F(Window, InvokeResolvesWithThePortListIncludingOurSocket) {
  const ListeningSocket socket;
  const json ports = app_.evaluate_json("return JSON.stringify(await window.tidewatch.invoke('get_port_info'))");
  ASSERT_TRUE(ports.is_array());
  bool found = false;
  for (const json& port : ports) {
    if (port.value("port", 0) == socket.port() && port.value("pid", 0) == static_cast<int>(getpid())) {
      found = true;
      EXPECT_EQ(port["protocol"], "TCP");
      EXPECT_EQ(port["state"], "LISTEN");
    }
  }
  EXPECT_TRUE(found) << "no entry for port " << socket.port() << " in " << ports.dump().substr(0, 2000);
}

TEST_F(Window, InvokeRejectsWithThePlainErrorText) {
  const json rejection = app_.evaluate_json(R"(
    try {
      const value = await window.tidewatch.invoke('nope');
      return JSON.stringify({ resolved: value });
    } catch (error) {
      return JSON.stringify({ type: typeof error, value: error });
    })");
  EXPECT_EQ(rejection, json({{"type", "string"}, {"value", "command nope not found"}}));
}

TEST_F(Window, BlocksNavigationAndNewWindowsAwayFromTheApp) {
  const std::string opened = app_.evaluate(R"(
    const other = window.open('https://example.com/');
    setTimeout(() => { location.href = 'https://example.com/'; }, 0);
    setTimeout(() => { location.href = 'file:///etc/passwd'; }, 10);
    return String(other);)");
  EXPECT_EQ(opened, "null");
  spin_for(1500ms);
  EXPECT_EQ(webkit_web_view_get_uri(app_.web_view()), std::string("tidewatch://localhost/"));
  EXPECT_EQ(app_.evaluate("return location.href"), "tidewatch://localhost/");
  GList* toplevels = gtk_window_list_toplevels();
  int application_windows = 0;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_APPLICATION_WINDOW(item->data)) ++application_windows;
  }
  g_list_free(toplevels);
  EXPECT_EQ(application_windows, 1);
}

TEST_F(Window, OpensAtTheConfiguredSizeAndKeepsItsMinimum) {
  EXPECT_STREQ(gtk_window_get_title(app_.window()), "Tidewatch");
  EXPECT_TRUE(gtk_window_get_resizable(app_.window()));
  int width = 0;
  int height = 0;
  gtk_window_get_size(app_.window(), &width, &height);
  EXPECT_EQ(width, 1000);
  EXPECT_EQ(height, 700);
  EXPECT_EQ(app_.evaluate("return `${window.innerWidth}x${window.innerHeight}`"), "1000x700");

  gtk_window_resize(app_.window(), 300, 200);
  spin_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(app_.web_view())) < 1000; }, 5s);
  spin_for(300ms);
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(app_.web_view())), 800);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(app_.web_view())), 600);
  EXPECT_EQ(app_.evaluate("return `${window.innerWidth}x${window.innerHeight}`"), "800x600");
}

TEST_F(Window, NativeDialogsAnswerThePage) {
  struct Case {
    const char* call;
    const char* title;
    const char* text;
    GtkMessageType type;
    GtkResponseType response;
    const char* result;
  };
  const Case cases[] = {
      {"message('Scan failed', { title: 'Error', type: 'error' })", "Error", "Scan failed", GTK_MESSAGE_ERROR,
       GTK_RESPONSE_OK, "undefined"},
      {"confirm('Kill it?', { title: 'Confirm', type: 'warning' })", "Confirm", "Kill it?", GTK_MESSAGE_WARNING,
       GTK_RESPONSE_CANCEL, "false"},
      {"ask('Sure?', 'Question')", "Question", "Sure?", GTK_MESSAGE_INFO, GTK_RESPONSE_YES, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_EQ(app_.evaluate(std::string("window.dialogResult = 'pending'; window.tidewatch.") + c.call +
                            ".then((value) => { window.dialogResult = String(value); }); return 'sent'"),
              "sent");
    GtkMessageDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until(
        [&] {
          GList* toplevels = gtk_window_list_toplevels();
          for (GList* item = toplevels; item != nullptr; item = item->next) {
            if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
              dialog = GTK_MESSAGE_DIALOG(item->data);
            }
          }
          g_list_free(toplevels);
          return dialog != nullptr;
        },
        10s));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), c.title);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), app_.window());
    gchar* text = nullptr;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(type, c.type);
    g_free(text);
    EXPECT_EQ(app_.evaluate("return window.dialogResult"), "pending");
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    EXPECT_TRUE(spin_until([&] { return app_.evaluate("return window.dialogResult") != "pending"; }, 10s));
    EXPECT_EQ(app_.evaluate("return window.dialogResult"), c.result);
  }
}

TEST_F(Window, BridgeAbuseIsAnsweredAndLeavesTheAppUp) {
  const json outcome = app_.evaluate_json(R"(
    const { invoke } = window.tidewatch;
    let deep = {};
    for (let i = 0; i < 100000; ++i) deep = { deep };
    const cyclic = {};
    cyclic.self = cyclic;
    const abuse = {
      number: () => invoke(42),
      object: () => invoke({ toString: () => 'get_port_info' }),
      nothing: () => invoke(),
      symbol: () => invoke(Symbol('get_port_info')),
      function: () => invoke(() => 'get_port_info'),
      megabyte: () => invoke('x'.repeat(1 << 20)),
      deep: () => invoke('check_process_exists', deep),
      cyclic: () => invoke('check_process_exists', cyclic),
      nul: () => invoke('get_port_info\u0000'),
      surrogate: () => invoke('\ud800'),
    };
    const describe = (value) => typeof value === 'string' ? value.slice(0, 120) + ` (${value.length})` : value;
    const results = {};
    await Promise.all(Object.entries(abuse).map(async ([name, call]) => {
      try {
        results[name] = { resolved: describe(await call()) };
      } catch (error) {
        results[name] = { type: typeof error, rejected: describe(error) };
      }
    }));

    const settled = new Array(1000).fill(0);
    const answers = { resolved: 0, rejected: 0 };
    await Promise.all(settled.map((_, i) => {
      const call = i % 2 ? invoke('nope' + i) : invoke('check_process_exists', { pid: i });
      return call.then(() => { settled[i]++; answers.resolved++; }, () => { settled[i]++; answers.rejected++; });
    }));
    const after = await invoke('get_process_details', { pid: 1 });
    return JSON.stringify({ results, settledOnce: settled.every((count) => count === 1), answers,
      afterIsArray: Array.isArray(after) });
  )");
  for (const auto& [name, result] : outcome["results"].items()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result.value("type", ""), "string") << result.dump();
  }
  const json& results = outcome["results"];
  EXPECT_EQ(results["number"]["rejected"], "the command name must be a string (33)");
  EXPECT_EQ(results["object"]["rejected"], "the command name must be a string (33)");
  EXPECT_EQ(results["nothing"]["rejected"], "the command name must be a string (33)");
  EXPECT_EQ(results["symbol"]["rejected"], "the command name must be a string (33)");
  EXPECT_EQ(results["function"]["rejected"], "the command name must be a string (33)");
  EXPECT_TRUE(results["deep"]["rejected"].get<std::string>().starts_with("cannot encode args: "));
  EXPECT_TRUE(results["cyclic"]["rejected"].get<std::string>().starts_with("cannot encode args: "));
  EXPECT_TRUE(results["megabyte"]["rejected"].get<std::string>().starts_with("command xxxx"));
  EXPECT_TRUE(results["megabyte"]["rejected"].get<std::string>().ends_with(
      "(" + std::to_string((1 << 20) + std::string("command  not found").size()) + ")"));
  EXPECT_TRUE(results["nul"]["rejected"].get<std::string>().starts_with("command get_port_info\u0000 not found"));
  EXPECT_EQ(outcome["settledOnce"], true);
  EXPECT_EQ(outcome["answers"], json({{"resolved", 500}, {"rejected", 500}}));
  EXPECT_EQ(outcome["afterIsArray"], true);
  EXPECT_TRUE(app_.window_open());
}

TEST(WindowRuns, LocalStorageSurvivesARestart) {
  const std::string token = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  {
    AppRun first;
    ASSERT_TRUE(first.wait_for_page());
    EXPECT_EQ(first.evaluate("localStorage.setItem('e2e-token', '" + token + "'); return 'stored'"), "stored");
  }
  AppRun second;
  ASSERT_TRUE(second.wait_for_page());
  EXPECT_EQ(second.evaluate("return String(localStorage.getItem('e2e-token'))"), token);
}

}  // namespace
}  // namespace tidewatch

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A private data home: local storage written here by one run is what the
  // next run reads, and nothing of the user's is touched.
  char home_template[] = "/tmp/tidewatch-e2e-XXXXXX";
  const char* home = mkdtemp(home_template);
  if (home == nullptr) return 2;
  const std::filesystem::path root = home;
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  int status = 0;
  {
    const tidewatch::testing::Xvfb xvfb;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    status = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  // GTK still holds the stopped server's connection; skip exit handlers that might use it.
  std::fflush(nullptr);
  _exit(status);
}
