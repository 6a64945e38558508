// One large answer through the real bridge, in the real window (WebKitGTK
// under a private Xvfb): get_port_info answering N records of one process
// whose command fills the record's 4,096 characters (about 4.3 KB each, text
// beyond Latin-1), from a stand-in scan. Reports, per N, the answer's size,
// the time from invoke() to the resolved list in the page, and the peak
// resident memory of this process (the application) and of its web process
// during the call.
//
//   large_reply_benchmark [--rounds R] [N ...]    (default 2400 12000: 10 and 51 MB)

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app_run.hpp"
#include "test_support.hpp"
#include "xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using tidewatch::testing::AppRun;

std::string lsof_output(int records) {
  std::string output = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
  for (int i = 0; i < records; ++i) {
    output += "java 4242 user " + std::to_string(i) +
              "u IPv4 0x1 0t0 TCP 127.0.0.1:" + std::to_string(1024 + i) + " (LISTEN)\n";
  }
  return output;
}

// A field of /proc/PID/status in KiB (VmRSS:, VmHWM:), or -1.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// Makes VmHWM start again from the current resident size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The web process WebKit started for this process's view, or -1.
pid_t web_process() {
  pid_t found = -1;
  DIR* directory = opendir("/proc");
  if (directory == nullptr) return found;
  while (const dirent* entry = readdir(directory)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &parent) == 2 &&
        parent == getpid()) {
      found = pid;
    }
  }
  closedir(directory);
  return found;
}

bool run_size(int records, int rounds) {
  tidewatch::testing::FakeProcessTable processes;
  processes.processes[4242] = {"java", {"java", "-cp", std::string(10'000, 'x')}};
  tidewatch::testing::FakeRunner runner;
  tidewatch::testing::RecordingSignaller signaller;
  tidewatch::testing::FakeSocketTable sockets;
  tidewatch::Platform platform{processes, runner, signaller, sockets};
  AppRun app(platform);
  if (!app.wait_for_page()) return false;
  // Only the benchmark's own calls: no timer's load in between.
  app.evaluate("document.getElementById('autoRefreshToggle').click(); return 'off'");
  tidewatch::testing::spin_for(1s);
  const pid_t web = web_process();
  runner.output = lsof_output(records);

  std::vector<double> times;
  long characters = 0;
  long app_peak = 0;
  long web_peak = 0;
  const long app_before = status_kib(getpid(), "VmRSS:");
  const long web_before = status_kib(web, "VmRSS:");
  for (int round = 0; round < rounds; ++round) {
    reset_peak(getpid());
    reset_peak(web);
    const std::string seen = app.evaluate(R"(
      const started = performance.now();
      const list = await window.tidewatch.invoke('get_port_info');
      const ms = performance.now() - started;
      return `${ms} ${JSON.stringify(list).length}`;)",
                                          600s);
    double ms = 0;
    if (std::sscanf(seen.c_str(), "%lf %ld", &ms, &characters) != 2) {
      std::fprintf(stderr, "%d records: the call failed: %s\n", records,
                   seen.substr(0, 300).c_str());
      return false;
    }
    times.push_back(ms);
    app_peak = std::max(app_peak, status_kib(getpid(), "VmHWM:"));
    web_peak = std::max(web_peak, status_kib(web, "VmHWM:"));
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "%6d records, %6.1f MB: median %6.0f ms (min %.0f, max %.0f) in the page; "
      "application RSS %ld MiB, peak %ld MiB; web process RSS %ld MiB, peak %ld MiB\n",
      records, static_cast<double>(characters) / 1e6, times[times.size() / 2], times.front(),
      times.back(), app_before / 1024, app_peak / 1024, web_before / 1024, web_peak / 1024);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::vector<int> sizes;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "--rounds" && index + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++index]));
    } else if (const int size = std::atoi(argument.c_str()); size > 0) {
      sizes.push_back(size);
    } else {
      std::fprintf(stderr, "usage: large_reply_benchmark [--rounds R] [N ...]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {2400, 12000};

  int status = 0;
  {
    // A private data home, so the benchmark's preferences touch nobody's.
    const tidewatch::testing::PrivateSession session("tidewatch-bench");
    if (!session.ready()) return 2;
    for (const int size : sizes) {
      if (!run_size(size, rounds)) status = 1;
    }
  }
  tidewatch::testing::end_process(status);
}
