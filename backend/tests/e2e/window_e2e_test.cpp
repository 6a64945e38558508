// End-to-end tests of the real window: the application is built exactly as
// main() builds it, shown on a private Xvfb, and driven by page script.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_run.hpp"

namespace tidewatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AppRun;
using testing::spin_for;
using testing::spin_until;

// Drives the real window from inside the test process: a test sends script to the page through the
// web view, lets the GTK main loop run with the spin helpers, then compares what the page reports
// with what GTK, WebKit or the file system says. The fixture below waits for a loaded page before
// a test body starts, so the bodies can call the bridge at once. Anything that needs the test's
// own hand, such as answering a dialog, must not be awaited in page script, because the waiting
// test could then never give the answer. Results are polled from a page global instead.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A TCP socket listening on a port of the loopback interface, as any server would.
class ListeningSocket {
 public:
  // The address keeps port 0 from its zero initialisation, which asks the kernel to pick a free
  // port, so tests running side by side do not fight over a number.
  ListeningSocket() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: getsockname() can report the chosen port only after bind() has assigned
    // one. It also takes the size of the buffer through `length` and writes the used size back,
    // hence the non-const variable.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot open a listening socket");
    }
    // The kernel gives the port in network byte order; the port list is compared with it in host
    // order.
    port_ = ntohs(address.sin_port);
  }
  // Closing the descriptor ends the listening, so the object has to live until the port list has
  // been fetched.
  ~ListeningSocket() { close(fd_); }
  int port() const { return port_; }

 private:
  // Declared before the port because the constructor opens it in its initialiser list.
  int fd_;
  int port_ = 0;
};

// The native message dialog on screen, if any.
GtkMessageDialog* shown_message_dialog() {
  // If several dialogs were visible at once, the last one in GTK's list would be returned. Null
  // means that none is showing, which callers use as their condition to keep waiting.
  GtkMessageDialog* dialog = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    // GTK lists hidden toplevels too, so being a message dialog is not enough; it must also be
    // visible.
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      dialog = GTK_MESSAGE_DIALOG(item->data);
  }
  // Frees the list cells alone. The windows still belong to GTK, so the returned pointer is
  // borrowed and is good only while the dialog exists.
  g_list_free(toplevels);
  return dialog;
}

// GoogleTest makes a new fixture object for each test, so each one gets an application run of its
// own, which ends when the fixture is destroyed.
class Window : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test talks to a page that
  // never loaded.
  void SetUp() override { ASSERT_TRUE(app_.wait_for_page()); }
  AppRun app_;
};

// Checks the page from two sides: first what the web view fetched during a reload, then what
// script inside the page sees. Adding a file to the page, or removing one, means changing the
// expected list here too.
TEST_F(Window, ServesThePageAndItsFilesFromThePrivateOrigin) {
  // Watch a fresh load of the page: every resource the web view fetched, with
  // the status and content type it was answered with.
  std::vector<WebKitWebResource*> resources;
  // A lambda without captures, turned into a plain function pointer by the plus sign, is what a C
  // signal can call; the vector therefore travels as the user data. The reference taken on each
  // resource keeps it alive until its response is read after the load.
  const gulong watcher =
      g_signal_connect(app_.web_view(), "resource-load-started",
                       G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource,
                                      WebKitURIRequest*, gpointer list) {
                         static_cast<std::vector<WebKitWebResource*>*>(list)->push_back(
                             WEBKIT_WEB_RESOURCE(g_object_ref(resource)));
                       }),
                       &resources);
  // The fixture has already waited for the first load, whose resources started before the handler
  // was connected, so a second load is needed to see them all.
  webkit_web_view_reload(app_.web_view());
  ASSERT_TRUE(app_.wait_for_page());
  // From here on the list stays as the reload left it, and later fetches made by the test are not
  // added.
  g_signal_handler_disconnect(app_.web_view(), watcher);

  json served = json::object();
  // Keyed by address, so a file fetched twice appears once, with its last answer. A resource
  // without a response becomes null, which cannot equal an expected entry and so shows up in the
  // failure text.
  for (WebKitWebResource* resource : resources) {
    WebKitURIResponse* response = webkit_web_resource_get_response(resource);
    served[webkit_web_resource_get_uri(resource)] =
        response == nullptr ? json(nullptr)
                            : json({{"status", webkit_uri_response_get_status_code(response)},
                                    {"type", webkit_uri_response_get_mime_type(response)}});
    // Gives back the reference taken in the signal handler.
    g_object_unref(resource);
  }
  // Whole objects are compared, so a missing file, an unexpected extra one, a wrong status and a
  // wrong content type all fail. The order of loading does not matter, as JSON objects compare by
  // key.
  EXPECT_EQ(
      served,
      json({
          {"tidewatch://localhost/", {{"status", 200}, {"type", "text/html"}}},
          {"tidewatch://localhost/styles.css", {{"status", 200}, {"type", "text/css"}}},
          {"tidewatch://localhost/welcome.css", {{"status", 200}, {"type", "text/css"}}},
          {"tidewatch://localhost/texts.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/port_holders.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/port_verdict.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/compact_map.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/records.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/record_sorting.js",
           {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/filtered_view.js",
           {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/port_changes.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/traffic.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/traffic_rates.js",
           {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/page_state.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/bridge.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/storage.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/dialogs.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/table_rows.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/new_rows.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/table_view.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/bind_check.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/termination.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/save_copy.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/close_connection.js",
           {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/supervisor.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/kill_outcome.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/host_texts.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/hosts.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/host_dialogs.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/welcome_texts.js",
           {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/welcome.js", {{"status", 200}, {"type", "text/javascript"}}},
          {"tidewatch://localhost/main.js", {{"status", 200}, {"type", "text/javascript"}}},
      }));
  // The std::string on one side makes this a comparison of text; two C strings would be compared
  // by address.
  EXPECT_EQ(webkit_web_view_get_uri(app_.web_view()), std::string("tidewatch://localhost/"));

  // Runs in the page after the reload. A fetch() resolves even for an error status, so the missing
  // file can be read as a number, and `typeof` yields 'undefined' instead of throwing if a script
  // did not define its name.
  const json page = app_.evaluate_json(R"(
    const documentText = await (await fetch('/')).text();
    const missing = await fetch('/nope.js');
    return JSON.stringify({ origin: location.origin, contentType: document.contentType, documentText,
      missingStatus: missing.status, styleSheets: document.styleSheets.length,
      scriptsRan: typeof welcomeSystem, bridge: typeof window.tidewatch.invoke });
  )");
  EXPECT_EQ(page["contentType"], "text/html");
  // The text fetched through the private scheme must match the file in the page directory, so
  // nothing may be added to or lost from the document on its way.
  EXPECT_EQ(page["documentText"], read_file(fs::path(TIDEWATCH_PAGE_DIR) / "index.html"));
  EXPECT_EQ(page["missingStatus"], 404);
  // These are the two style sheets in the list above, styles.css and welcome.css, now counted as
  // attached to the document.
  EXPECT_EQ(page["styleSheets"], 2);
  EXPECT_EQ(page["scriptsRan"], "object");
  EXPECT_EQ(page["bridge"], "function");
}

TEST_F(Window, InvokeResolvesWithThePortListIncludingOurSocket) {
  // A call that comes while a scan runs shares that scan, and the page's own
  // first load may have started one before the socket below was opened.
  ASSERT_TRUE(
      spin_until([&] { return app_.evaluate("return String(!isLoading)") == "true"; }, 60s));
  // Opened after the wait for an idle page and before the call, so the scan that answers the call
  // starts when the socket is already listening.
  const ListeningSocket socket;
  const json ports =
      app_.evaluate_json("return JSON.stringify(await window.tidewatch.invoke('get_port_info'))");
  ASSERT_TRUE(ports.is_array());
  bool found = false;
  // Both port and pid must match, since another process could listen on the same number at another
  // address. The application runs inside the test process, so the owner is our own pid. An entry
  // lacking either field reads as 0, which matches neither.
  for (const json& port : ports) {
    if (port.value("port", 0) == socket.port() &&
        port.value("pid", 0) == static_cast<int>(getpid())) {
      found = true;
      EXPECT_EQ(port["protocol"], "TCP");
      EXPECT_EQ(port["state"], "LISTEN");
    }
  }
  // The list is cut to 2000 characters to keep a failure readable on a machine with many sockets.
  EXPECT_TRUE(found) << "no entry for port " << socket.port() << " in "
                     << ports.dump().substr(0, 2000);
}

// The page gets a bare string to show, not an Error object, so the type is checked along with the
// text. Should the call resolve, the script returns a differently shaped object and the comparison
// prints the value.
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
  // The two navigations are put on timers so that the script can return its own answer first; a
  // navigation started at once could take away the document that evaluate() is waiting on. A
  // refused window.open() gives null, which String() turns into "null".
  const std::string opened = app_.evaluate(R"(
    const other = window.open('https://example.com/');
    setTimeout(() => { location.href = 'https://example.com/'; }, 0);
    setTimeout(() => { location.href = 'file:///etc/passwd'; }, 10);
    return String(other);)");
  EXPECT_EQ(opened, "null");
  // A blocked navigation leaves nothing to wait for, so the loop simply runs well past the 0 and
  // 10 millisecond timers before the address is checked.
  spin_for(1500ms);
  // The address is asked of the web view and then of the page itself, so both must still be at the
  // application.
  EXPECT_EQ(webkit_web_view_get_uri(app_.web_view()), std::string("tidewatch://localhost/"));
  EXPECT_EQ(app_.evaluate("return location.href"), "tidewatch://localhost/");
  GList* toplevels = gtk_window_list_toplevels();
  int application_windows = 0;
  // Other toplevels may exist in GTK's list; counting application windows alone shows whether
  // window.open() produced a second one.
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_APPLICATION_WINDOW(item->data)) ++application_windows;
  }
  g_list_free(toplevels);
  EXPECT_EQ(application_windows, 1);
}

// The same size is read from GTK and from the page, which shows that the web view fills the
// window's content area.
TEST_F(Window, OpensAtTheConfiguredSizeAndKeepsItsMinimum) {
  EXPECT_STREQ(gtk_window_get_title(app_.window()), "Tidewatch");
  EXPECT_TRUE(gtk_window_get_resizable(app_.window()));
  int width = 0;
  int height = 0;
  gtk_window_get_size(app_.window(), &width, &height);
  EXPECT_EQ(width, 1000);
  EXPECT_EQ(height, 700);
  EXPECT_EQ(app_.evaluate("return `${window.innerWidth}x${window.innerHeight}`"), "1000x700");

  // Asks for less than the minimum in both directions: 300x200 requested must end as 800x600.
  gtk_window_resize(app_.window(), 300, 200);
  // A resize takes effect in later turns of the main loop. This waits until the width has left
  // 1000, and the result is ignored because the exact checks below fail anyway if nothing changed.
  spin_until([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(app_.web_view())) < 1000; },
             5s);
  // The page learns its new size after the widget does, so it gets a little longer before
  // innerWidth is read.
  spin_for(300ms);
  EXPECT_EQ(gtk_widget_get_allocated_width(GTK_WIDGET(app_.web_view())), 800);
  EXPECT_EQ(gtk_widget_get_allocated_height(GTK_WIDGET(app_.web_view())), 600);
  EXPECT_EQ(app_.evaluate("return `${window.innerWidth}x${window.innerHeight}`"), "800x600");
}

// Takes each kind of dialog through the whole round: page call, native dialog, response, promise.
// `result` is the resolved value as String() writes it, so a message that resolves with nothing is
// "undefined".
TEST_F(Window, NativeDialogsAnswerThePage) {
  struct Case {
    const char* call;
    const char* title;
    const char* text;
    GtkMessageType type;
    GtkResponseType response;
    const char* result;
  };
  // The cases also cover both forms of the second argument. In the last one a plain string serves
  // as the title, and with no type given the dialog is an informational one.
  const Case cases[] = {
      {"message('Scan failed', { title: 'Error', type: 'error' })", "Error", "Scan failed",
       GTK_MESSAGE_ERROR, GTK_RESPONSE_OK, "undefined"},
      {"confirm('Kill it?', { title: 'Confirm', type: 'warning' })", "Confirm", "Kill it?",
       GTK_MESSAGE_WARNING, GTK_RESPONSE_CANCEL, "false"},
      {"ask('Sure?', 'Question')", "Question", "Sure?", GTK_MESSAGE_INFO, GTK_RESPONSE_YES, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // The promise is deliberately not awaited: this call has to return so that the test can go on
    // and answer the dialog. The outcome is left in a page global, with 'pending' marking that
    // none has come.
    ASSERT_EQ(
        app_.evaluate(std::string("window.dialogResult = 'pending'; window.tidewatch.") + c.call +
                      ".then((value) => { window.dialogResult = String(value); }); return 'sent'"),
        "sent");
    GtkMessageDialog* dialog = nullptr;
    // The condition also stores the dialog it finds, so the pointer is set once the wait succeeds.
    ASSERT_TRUE(spin_until([&] { return (dialog = shown_message_dialog()) != nullptr; }, 10s));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), c.title);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), app_.window());
    gchar* text = nullptr;
    // Starts with a type that no case expects, so a property that was not filled in cannot pass by
    // chance.
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(type, c.type);
    // g_object_get() hands out a copy of a string property, which the caller must free.
    g_free(text);
    // The page must still be waiting while the dialog is open; an early answer would otherwise go
    // unnoticed.
    EXPECT_EQ(app_.evaluate("return window.dialogResult"), "pending");
    // Emits the response signal just as a click on the matching button does.
    gtk_dialog_response(GTK_DIALOG(dialog), c.response);
    EXPECT_TRUE(
        spin_until([&] { return app_.evaluate("return window.dialogResult") != "pending"; }, 10s));
    EXPECT_EQ(app_.evaluate("return window.dialogResult"), c.result);
  }
}

// WebKit drops the JS context it reads script messages in once it has been
// idle for ten seconds, and reads every reply in the context of the moment.
// An answer that comes later than that (a question left open, a scan of a
// big machine) must reach the page intact and leave the window up, however
// often it happens.
TEST_F(Window, AnswersThatComeAfterTheEnginesIdleTimeReachThePage) {
  ASSERT_TRUE(app_.reload_quiet());
  // The second round goes through the same wait after a late answer has already been delivered
  // once, so a bridge that survives a single late reply but not another still fails.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Both outcomes are recorded, so a rejected promise shows up as "failed ..." at the comparison
    // instead of as a timeout.
    ASSERT_EQ(app_.evaluate("window.lateAnswer = 'pending';"
                            "window.tidewatch.confirm('Still there?').then("
                            "  (value) => { window.lateAnswer = `answered ${value}`; },"
                            "  (error) => { window.lateAnswer = `failed ${error}`; });"
                            "return 'asked'"),
              "asked");
    GtkMessageDialog* dialog = nullptr;
    // This wait looks at GTK's windows alone and sends nothing to the page, so the idle time can
    // begin as soon as the dialog is up.
    ASSERT_TRUE(spin_until([&] { return (dialog = shown_message_dialog()) != nullptr; }, 10s));
    // Nothing may talk to the page meanwhile: each call would keep the
    // engine's context in use.
    spin_for(12s);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Polling the page is fine again here, because the answer was sent before the first poll.
    ASSERT_TRUE(
        spin_until([&] { return app_.evaluate("return window.lateAnswer") != "pending"; }, 10s));
    EXPECT_EQ(app_.evaluate("return window.lateAnswer"), "answered true");
    // A fresh command must still get its reply after the late one, so the bridge as a whole has to
    // work, not merely the one promise.
    EXPECT_EQ(app_.evaluate("return JSON.stringify(await window.tidewatch.invoke("
                            "'get_process_details', { pid: 1 }) !== undefined)"),
              "true");
  }
}

TEST_F(Window, BridgeAbuseIsAnsweredAndLeavesTheAppUp) {
  // Bad calls run first, then a burst of a thousand mixed calls, then one ordinary call. Long
  // values are cut to 120 characters with the full length added in brackets, so the report stays
  // small even for the megabyte name. Each bad call has its own try block, so one rejection does
  // not hide the others.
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
  // A resolved call has no "type" in its result and reads as the empty string, so this demands
  // that every bad call was rejected, and with a string.
  for (const auto& [name, result] : outcome["results"].items()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result.value("type", ""), "string") << result.dump();
  }
  const json& results = outcome["results"];
  // The 33 is the length of the message itself, added by describe(). The object case shows that a
  // toString() method is not used to turn a value into a command name.
  EXPECT_EQ(results["number"]["rejected"], "the command name must be a string (33)");
  EXPECT_EQ(results["object"]["rejected"], "the command name must be a string (33)");
  EXPECT_EQ(results["nothing"]["rejected"], "the command name must be a string (33)");
  EXPECT_EQ(results["symbol"]["rejected"], "the command name must be a string (33)");
  EXPECT_EQ(results["function"]["rejected"], "the command name must be a string (33)");
  // Neither value can be written as JSON: one is nested 100,000 deep, the other contains itself.
  // The engine's own wording follows the prefix and is left unchecked.
  EXPECT_TRUE(results["deep"]["rejected"].get<std::string>().starts_with("cannot encode args: "));
  EXPECT_TRUE(results["cyclic"]["rejected"].get<std::string>().starts_with("cannot encode args: "));
  EXPECT_TRUE(results["megabyte"]["rejected"].get<std::string>().starts_with("command xxxx"));
  // The reply must carry the name back uncut: 1,048,576 characters of name plus 18 of "command
  // not found" make "(1048594)".
  EXPECT_TRUE(results["megabyte"]["rejected"].get<std::string>().ends_with(
      "(" + std::to_string((1 << 20) + std::string("command  not found").size()) + ")"));
  EXPECT_TRUE(results["nul"]["rejected"].get<std::string>().starts_with(
      "command get_port_info\u0000 not found"));
  EXPECT_EQ(outcome["settledOnce"], true);
  // Even indexes ask for a process and resolve whether or not it exists; odd ones name an unknown
  // command and are rejected. That splits 1000 calls into 500 and 500.
  EXPECT_EQ(outcome["answers"], json({{"resolved", 500}, {"rejected", 500}}));
  EXPECT_EQ(outcome["afterIsArray"], true);
  EXPECT_TRUE(app_.window_open());
}

// Resident memory of this process, which holds the window and answers the
// bridge; kibibytes.
long resident_kib() {
  // The kernel writes this file afresh when it is opened, so each call measures the present
  // moment.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The number follows the six characters of "VmRSS:"; stol() skips the blanks before it and
    // stops at the unit, so "VmRSS:   2048 kB" gives 2048.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  // Tells a missing line apart from a real size, which is never negative.
  return -1;
}

// Compares memory before and after a second, equal run of bursts, not with the size at the start,
// so the growth of a warm-up is not taken for a leak.
TEST_F(Window, RepeatedCallBurstsDoNotGrowMemory) {
  // One burst as a page gone wrong would send it: a thousand calls at once,
  // half of them unknown names. Whatever a call leaves behind in the shell or
  // the dispatcher would pile up burst after burst.
  const std::string burst = R"(
    const { invoke } = window.tidewatch;
    let settled = 0;
    await Promise.all(Array.from({ length: 1000 }, (_, i) =>
      (i % 2 ? invoke('nope' + 'x'.repeat(4000) + i) : invoke('check_process_exists', { pid: i }))
        .then(() => { settled++; }, () => { settled++; })));
    return String(settled);)";
  // The first bursts grow the heaps and the script engine's garbage to their
  // working size; memory settles after about twenty.
  for (int round = 0; round < 24; ++round) ASSERT_EQ(app_.evaluate(burst), "1000");
  // Taken after the warm-up; an earlier reading would count the heaps' first growth.
  const long baseline = resident_kib();
  for (int round = 0; round < 24; ++round) ASSERT_EQ(app_.evaluate(burst), "1000");
  const long after = resident_kib();
  // 24,000 calls, half of them naming and answered with 4 KB texts: a leak of
  // the calls would be about 100 MiB; settled memory moves by a few MiB, as
  // the script engine collects its garbage when it likes.
  RecordProperty("resident_growth_kib", std::to_string(after - baseline));
  // The limit is 49,152 KiB. Keeping both name and reply of 12,000 unknown calls, at some 4,000
  // bytes each, would add about 93,750 KiB, so the limit lies well above normal movement and well
  // below such a leak.
  EXPECT_LT(after - baseline, 48 * 1024) << "from " << baseline << " KiB to " << after << " KiB";
  EXPECT_TRUE(app_.window_open());
}

// Uses no fixture, because it needs two application runs one after the other in the same process,
// sharing one data directory.
TEST(WindowRuns, LocalStorageSurvivesARestart) {
  // A value that differs from run to run, so an old entry left in the store cannot satisfy the
  // final check. It consists of digits, so it can stand in the script's quotes as it is.
  const std::string token =
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  {
    // The inner scope destroys this run before the second one is made, so the value has to come
    // back from storage, not from a page that is still open.
    AppRun first;
    ASSERT_TRUE(first.wait_for_page());
    EXPECT_EQ(first.evaluate("localStorage.setItem('e2e-token', '" + token + "'); return 'stored'"),
              "stored");
    // WebKit's network process commits a write half a second after it, and
    // at once when the application's process exits. A run that ends within
    // the same process sooner, as no user's can, may leave the next run
    // reading the store before the commit.
    spin_for(1s);
  }
  AppRun second;
  ASSERT_TRUE(second.wait_for_page());
  EXPECT_EQ(second.evaluate("return String(localStorage.getItem('e2e-token'))"), token);
}

}  // namespace
}  // namespace tidewatch
