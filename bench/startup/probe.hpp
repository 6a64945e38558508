#pragma once

// Shared by the two start-up probes: waits for the page's DOMContentLoaded,
// lets the page settle, then prints when DOMContentLoaded happened (epoch
// milliseconds, from the page's own navigation timing) and the PSS of this
// process and all its descendants (the WebKit network and web processes).
// Depends on gtk+-3.0 and webkit2gtk-4.1.

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tidewatch::bench {

inline long pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
  }
  return 0;
}

// This process and every process below it, by the parent pid of proc(5) stat field 4.
inline long process_tree_pss_kib() {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  long total = 0;
  std::vector<pid_t> pending{getpid()};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    total += pss_kib(pid);
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) pending.push_back(it->second);
  }
  return total;
}

inline std::string evaluate(WebKitWebView* view, const char* script) {
  struct Result {
    bool done = false;
    std::string text;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async_result, gpointer data) {
        auto* result = static_cast<Result*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async_result, nullptr);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          result->text = text;
          g_free(text);
          g_object_unref(value);
        }
        result->done = true;
      },
      &result);
  while (!result.done) g_main_context_iteration(nullptr, TRUE);
  return result.text;
}

inline int report_when_settled(WebKitWebView* view, std::chrono::milliseconds settle) {
  const char* dcl_script =
      "(() => { const n = performance.getEntriesByType('navigation')[0];"
      " return n && n.domContentLoadedEventStart > 0"
      " ? String(performance.timeOrigin + n.domContentLoadedEventStart) : ''; })()";
  std::string dcl;
  const guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (dcl.empty()) {
    g_main_context_iteration(nullptr, TRUE);
    if (webkit_web_view_get_estimated_load_progress(view) > 0.0) dcl = evaluate(view, dcl_script);
  }
  const auto until = std::chrono::steady_clock::now() + settle;
  while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  std::printf("dcl_epoch_ms=%s pss_kib=%ld\n", dcl.c_str(), process_tree_pss_kib());
  std::fflush(stdout);
  return 0;
}

}  // namespace tidewatch::bench
