// page_stall_benchmark [--rounds R] [--pictures DIR] [--changes-only] [--breakdown] [N ...]:
// the longest stall of the page's main thread in the real window (WebKitGTK
// under a private Xvfb), with N loopback listeners held open by hold_sockets
// (default 1000 and 10000).
//
// A 4 ms heartbeat timer runs in the page; the largest gap between two of its
// beats is the longest time the page could not answer the user. It is taken
// while a refresh lands (loadPorts with auto refresh off), while a search is
// typed one key at a time, and while a column is sorted; and, as the floor no
// table work can go below, while the bridge call alone runs and while every
// drawn row is painted again with nothing else changed. Each is measured
// with the page loading the whole list (get_port_info) and loading the
// changes since its last load (get_port_changes), side by side, and a
// refresh is also measured after 1 % of the sockets opened or closed. The web
// process's resident memory is taken once the first page shows the list, as
// a user's start does; after the reload that turns the welcome and the timer
// off, when the first page's heap may not be collected yet; and 30 s later.
// With --pictures, also writes what the window shows at 800 x 600 and
// 1600 x 1000 in both languages, scrolled halfway down the table, for a
// person to look at.
// With --changes-only, only the page's loads by get_port_changes: the whole
// list's 20-odd MB answers of a large size are left out. With --breakdown,
// also the page's own steps under each scenario: how often each ran, its
// slowest run, and how many answers were whole lists, to tell a stall of the
// page's code from one of the engine's (its collector, style, layout, paint).
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app_run.hpp"
#include "xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using tidewatch::testing::AppRun;
using tidewatch::testing::spin_until;

// Holds N sockets in a child process until the child's standard input closes.
class HeldSockets {
 public:
  explicit HeldSockets(int count) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      close(to_child[1]);
      close(from_child[0]);
      const std::string argument = std::to_string(count);
      execl(TIDEWATCH_HOLD_SOCKETS, TIDEWATCH_HOLD_SOCKETS, argument.c_str(), nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    char line[16] = {};
    const ssize_t length = read(from_child[0], line, sizeof line - 1);
    close(from_child[0]);
    if (length <= 0 || std::strncmp(line, "ready", 5) != 0)
      throw std::runtime_error("hold_sockets did not start");
  }
  ~HeldSockets() {
    close(stdin_);
    waitpid(pid_, nullptr, 0);
  }
  HeldSockets(const HeldSockets&) = delete;
  HeldSockets& operator=(const HeldSockets&) = delete;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Installed once per page: window.__stall.measure(action) runs the heartbeat
// around `action` and the 300 ms after it (when style, layout and drawing of
// its changes happen) and returns the largest gap in ms.
constexpr const char* kHeartbeat = R"js(
  window.__stall = {
    pause: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    async measure(action) {
      let largest = 0;
      let last = performance.now();
      let running = true;
      const beat = () => {
        const now = performance.now();
        largest = Math.max(largest, now - last);
        last = now;
        if (running) setTimeout(beat, 4);
      };
      setTimeout(beat, 4);
      await this.pause(100);
      largest = 0;
      await action();
      await this.pause(300);
      running = false;
      return largest;
    },
  };
  return 'ok';
)js";

// Installed with --breakdown: wraps the page's steps of a load and a redraw,
// which the page calls by their global names.
constexpr const char* kBreakdown = R"js(
  window.__breakdown = new Map();
  for (const name of ['applyPortChanges', 'noteTraffic', 'markNewRecords', 'sameRecords', 'renderTable']) {
    const inner = window[name];
    window[name] = function (...args) {
      const start = performance.now();
      try {
        return inner.apply(this, args);
      } finally {
        const entry = window.__breakdown.get(name) ?? { calls: 0, slowest: 0, whole: 0 };
        entry.calls += 1;
        entry.slowest = Math.max(entry.slowest, performance.now() - start);
        if (name === 'applyPortChanges' && args[1]?.full === true) entry.whole += 1;
        window.__breakdown.set(name, entry);
      }
    };
  }
  return 'ok';
)js";

// What kBreakdown noted since it was last read, as one line; and starts again.
constexpr const char* kReadBreakdown = R"js(
  const parts = [];
  for (const [name, { calls, slowest, whole }] of window.__breakdown) {
    const wholeLists = name === 'applyPortChanges' ? `, ${whole} whole` : '';
    parts.push(`${name} ${calls}x, slowest ${slowest.toFixed(0)} ms${wholeLists}`);
  }
  window.__breakdown.clear();
  return parts.join('; ') || 'none of its steps ran';
)js";

struct Scenario {
  const char* name;
  const char* action;  // body of an async arrow function run in the page
  // Before each round, 1 % more sockets are opened by another process, or
  // closed again: what a refresh brings on a busy server.
  bool change_sockets = false;
};

const std::vector<Scenario> kScenarios = {
    // The page's own call in its mode: the whole list, or the changes since
    // the page's last load (none, so the page's generation moves on with it).
    {"bridge call alone (floor)", R"js(
      if (pageState.changesUnsupported) {
        await window.tidewatch.invoke('get_port_info');
      } else {
        const answer = await window.tidewatch.invoke(
            'get_port_changes', { since: pageState.changes.generation });
        const unchanged = !answer.full && answer.added.length + answer.removed.length +
            answer.changed.length === 0;
        if (unchanged) pageState.changes.generation = answer.generation;
        else pageState.changes = { ...noChanges(), hostKey: null };
      }
    )js"},
    // What a sort cannot go below: every drawn row painted again, with no
    // script, style or layout work of the page's own.
    {"repainting every drawn row (floor)", R"js(
      const body = document.getElementById('portTableBody');
      for (const colour of ['#333334', '#333333', '#333334', '']) {
        body.style.color = colour;
        await __stall.pause(150);
      }
    )js"},
    {"refresh lands", "await loadPorts();"},
    {"refresh lands, 1 % of sockets opened or closed", "await loadPorts();", true},
    {"typing a search (4 keys, then 4 deletions)", R"js(
      const input = document.getElementById('searchInput');
      for (const text of ['h', 'ho', 'hol', 'hold', 'hol', 'ho', 'h', '']) {
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        await __stall.pause(120);
      }
    )js"},
    {"sorting (process, pid, port twice)", R"js(
      for (const field of ['process_name', 'pid', 'port', 'port']) {
        document.querySelector(`th[data-sort="${field}"]`).click();
        await __stall.pause(150);
      }
    )js"},
};

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Resident memory in MiB of this process (the window and the back end) and of
// its WebKit web processes (the page), from /proc.
std::pair<double, double> resident_mib() {
  const auto vm_rss = [](const std::filesystem::path& directory) {
    std::ifstream status(directory / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
    return 0.0;
  };
  double page = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || text.find("(WebKitWebProces") == std::string::npos)
      continue;
    std::istringstream fields(text.substr(name_end + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == getpid()) page += vm_rss(entry.path());
  }
  return {vm_rss("/proc/self"), page};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Writes what the web view shows into a PNG, as the end-to-end tests do.
bool save_picture(WebKitWebView* view, const std::string& path) {
  try {
    tidewatch::testing::save_snapshot(view, path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void take_pictures(AppRun& app, int sockets, const std::string& directory) {
  for (const auto& [width, height] : {std::pair{800, 600}, std::pair{1600, 1000}}) {
    gtk_window_resize(app.window(), width, height);
    spin_until([] { return false; }, 1500ms);
    for (const char* language : {"en", "zh"}) {
      app.evaluate(std::string("const select = document.getElementById('languageSelect');"
                               "select.value = '") +
                   language +
                   "'; select.dispatchEvent(new Event('change'));"
                   "const container = document.querySelector('.table-container');"
                   "container.scrollTop = container.scrollHeight / 2; return 'ok'");
      spin_until([] { return false; }, 1000ms);
      const std::string path = directory + "/table-" + std::to_string(sockets) + "-" +
                               std::to_string(width) + "x" + std::to_string(height) + "-" +
                               language + ".png";
      std::printf("  picture %s: %s\n", path.c_str(),
                  save_picture(app.web_view(), path) ? "written" : "FAILED");
    }
  }
}

bool run_size(int sockets, int rounds, const std::string& pictures, bool changes_only,
              bool breakdown) {
  const HeldSockets held(sockets);
  AppRun app;
  if (!app.wait_for_page()) return false;
  const auto idle = [&] {
    return app.evaluate("return String(!isLoading && currentPorts.length > 0)", 5min) == "true";
  };
  // What a user's start holds is the first page with its list shown. Waiting
  // for it also keeps its answer from landing after the next page's first
  // one, which would leave the back end on a generation that page never saw.
  if (!spin_until(idle, 10min)) {
    std::cerr << "the first load did not finish\n";
    return false;
  }
  const auto [app_mib, page_mib] = resident_mib();
  // Skip the welcome and keep the timer from loading on its own.
  app.evaluate(
      "localStorage.setItem('tidewatch-welcome-seen', 'true');"
      "localStorage.setItem('tidewatch-guide-seen', 'true');"
      "localStorage.setItem('autoRefresh', 'false'); return 'ok'");
  if (!app.reload()) return false;
  if (!spin_until(idle, 10min)) {
    std::cerr << "the first load after the reload did not finish\n";
    return false;
  }
  app.evaluate(kHeartbeat);
  if (breakdown) app.evaluate(kBreakdown);
  // Before the check of JSON.parse below, whose garbage would count too. The
  // first page's heap stays until the engine next collects, so this may
  // count two lists.
  const double reloaded_mib = resident_mib().second;
  if (changes_only) {
    // No whole list at all: only the number of records the page holds.
    std::printf("\n%d sockets: %s records; load %s\n", sockets,
                app.evaluate("return String(currentPorts.length)").c_str(), load_average().c_str());
  } else {
    const nlohmann::json reply = app.evaluate_json(R"js(
      const ports = await window.tidewatch.invoke('get_port_info');
      const text = JSON.stringify(ports);
      const times = [];
      for (let run = 0; run < 5; run++) {
        const start = performance.now();
        JSON.parse(text);
        times.push(performance.now() - start);
      }
      times.sort((a, b) => a - b);
      return JSON.stringify({ records: ports.length, bytes: text.length, parse: times[2] });
    )js");
    std::printf(
        "\n%d sockets: %d records, %.0f KB of JSON, JSON.parse of it %.1f ms (median of 5); load "
        "%s\n",
        sockets, reply["records"].get<int>(), reply["bytes"].get<double>() / 1024,
        reply["parse"].get<double>(), load_average().c_str());
  }
  std::printf(
      "  resident memory once shown: web process %.0f MiB, application %.0f MiB; after the "
      "reload: web process %.0f MiB\n",
      page_mib, app_mib, reloaded_mib);
  if (breakdown) {
    // Other users' sockets cross with every load and are compared whole.
    std::printf("  sockets the scan could not attribute: %s\n",
                app.evaluate("const sockets = pageState.unlistedSockets;"
                             "return `${sockets.length}, the first ${JSON.stringify(sockets[0])}`")
                    .c_str());
    std::fflush(stdout);
  }
  // What the page holds once the engine has collected the load's garbage,
  // which it does when it next runs, not at once: the figure above may hold
  // a whole answer's text and parse, or not, from one run to the next.
  spin_until([] { return false; }, 30s);
  std::printf("  resident memory 30 s later: web process %.0f MiB\n", resident_mib().second);
  // Each scenario is measured twice, side by side: with the page loading
  // the whole list by get_port_info, as it did before get_port_changes, and
  // with the changes since its last load.
  std::printf("  %-50s %21s %21s\n", "largest heartbeat gap while ...", "whole list (ms)",
              "changes (ms)");
  std::printf("  %-50s %10s %10s %10s %10s\n", "", "median", "worst", "median", "worst");
  std::unique_ptr<HeldSockets> extra;
  for (const Scenario& scenario : kScenarios) {
    std::printf("  %-50s", scenario.name);
    std::string steps;
    for (const bool changes : {false, true}) {
      if (changes_only && !changes) {
        std::printf(" %10s %10s", "-", "-");
        continue;
      }
      // The first load after a switch of mode is a whole one either way.
      app.evaluate(std::string("pageState.changesUnsupported = ") + (changes ? "false" : "true") +
                   "; await loadPorts(); return 'ok'");
      if (breakdown) app.evaluate(kReadBreakdown);
      std::vector<double> gaps;
      for (int round = 0; round < rounds; ++round) {
        if (scenario.change_sockets) {
          if (extra) {
            extra.reset();
          } else {
            extra = std::make_unique<HeldSockets>(std::max(1, sockets / 100));
          }
        }
        const std::string text =
            app.evaluate(std::string("return String(await __stall.measure(async () => {") +
                             scenario.action + "}));",
                         10min);
        gaps.push_back(std::strtod(text.c_str(), nullptr));
      }
      std::printf(" %10.1f %10.1f", median(gaps), *std::max_element(gaps.begin(), gaps.end()));
      if (breakdown) {
        steps += std::string("\n    page's steps") +
                 (changes ? " (changes): " : " (whole list): ") + app.evaluate(kReadBreakdown);
      }
    }
    std::printf("%s\n", steps.c_str());
    // A crash in a later scenario keeps the rows measured so far.
    std::fflush(stdout);
  }
  extra.reset();
  app.evaluate("await loadPorts(); return 'ok'");
  if (changes_only) {
    if (!pictures.empty()) take_pictures(app, sockets, pictures);
    return true;
  }
  const nlohmann::json sizes = app.evaluate_json(R"js(
    const whole = JSON.stringify(await window.tidewatch.invoke('get_port_info'));
    const changes = JSON.stringify(await window.tidewatch.invoke('get_port_changes', {}));
    const columns = JSON.stringify(
        await window.tidewatch.invoke('get_port_changes', { form: 'columns' }));
    // Leaves the page's own generation behind: its next load is a whole one.
    pageState.changes = { ...noChanges(), hostKey: null };
    return JSON.stringify({ whole: whole.length, changes: changes.length,
                            columns: columns.length });
  )js");
  std::printf(
      "  reply of a whole load: get_port_info %.0f KB, get_port_changes %.0f KB, in columns "
      "%.0f KB\n",
      sizes["whole"].get<double>() / 1024, sizes["changes"].get<double>() / 1024,
      sizes["columns"].get<double>() / 1024);
  if (!pictures.empty()) take_pictures(app, sockets, pictures);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool changes_only = false;
  bool breakdown = false;
  std::string pictures;
  std::vector<int> sizes;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "--rounds" && index + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++index]));
    } else if (argument == "--changes-only") {
      changes_only = true;
    } else if (argument == "--breakdown") {
      breakdown = true;
    } else if (argument == "--pictures" && index + 1 < argc) {
      pictures = argv[++index];
    } else if (const int size = std::atoi(argument.c_str()); size > 0) {
      sizes.push_back(size);
    } else {
      std::fprintf(stderr,
                   "usage: page_stall_benchmark [--rounds R] [--pictures DIR] [--changes-only] "
                   "[--breakdown] [N ...]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {1000, 10000};

  int status = 0;
  {
    // A private data home, so the benchmark's preferences touch nobody's.
    const tidewatch::testing::PrivateSession session("tidewatch-bench");
    if (!session.ready()) return 2;
    for (const int size : sizes) {
      if (!run_size(size, rounds, pictures, changes_only, breakdown)) status = 1;
    }
  }
  tidewatch::testing::end_process(status);
}
