// End-to-end: a real server process, listed by the real window and ended
// from its table through the page's own buttons.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app_run.hpp"
#include "listeners.hpp"

namespace tidewatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AppRun;
using testing::ListenerProcess;
using testing::row_lookup;
using testing::save_snapshot;
using testing::spin_until;
using testing::wait_for_row;

std::string row_lookup(const ListenerProcess& listener) {
  return row_lookup(listener.port(), listener.pid());
}

TEST(Termination, KillingARowFromThePageEndsItsProcessAndDropsTheRow) {
  ListenerProcess listener;
  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  // No welcome or tour over the table, and no timer: the one reload after the
  // termination is the one the termination itself starts.
  ASSERT_TRUE(app.reload_quiet());

  // Listed by the first load as a rule; Refresh again only if a scan missed it.
  const std::string find_row = row_lookup(listener);
  ASSERT_TRUE(wait_for_row(app, listener.port(), listener.pid()))
      << "no row for port " << listener.port() << " and pid " << listener.pid();

  const json row = app.evaluate_json(find_row + R"(
    row.scrollIntoView({ block: 'center' });
    const box = row.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    const shown = (id) => { const e = document.getElementById(id); return !!e && !e.classList.contains('hidden'); };
    return JSON.stringify({
      protocol: row.cells[1].textContent, process: row.cells[2].textContent, state: row.cells[4].textContent,
      address: row.cells[5].textContent, sent: row.cells[6].textContent, received: row.cells[7].textContent,
      command: row.cells[8].textContent, rowOnTop: row.contains(hit),
      overlays: ['welcomeOverlay', 'guideOverlay', 'confirmModal', 'successModal'].filter(shown),
      autoRefresh: document.getElementById('autoRefreshToggle').checked });
  )");
  EXPECT_EQ(row["protocol"], "TCP");
  EXPECT_EQ(row["state"], "LISTEN");
  EXPECT_EQ(row["address"], "127.0.0.1:" + std::to_string(listener.port()));
  EXPECT_EQ(row["command"], TIDEWATCH_E2E_LISTENER);
  // A listener has moved no byte; the kernel counts it all the same.
  EXPECT_EQ(row["sent"], "0 B");
  EXPECT_EQ(row["received"], "0 B");
  const std::string process_name = row["process"];
  // lsof may shorten the command name, never lengthen it.
  EXPECT_FALSE(process_name.empty());
  EXPECT_TRUE(std::string("e2e_listener").starts_with(process_name)) << process_name;
  EXPECT_EQ(row["overlays"], json::array());
  EXPECT_EQ(row["rowOnTop"], true) << "something covers the row";
  ASSERT_EQ(row["autoRefresh"], false);

  // The window as the user sees it, for a person to look at.
  const fs::path picture = fs::path(TIDEWATCH_E2E_OUTPUT_DIR) / "e2e-window.png";
  const auto [width, height] = save_snapshot(app.web_view(), picture);
  EXPECT_EQ(width, 1000);
  EXPECT_EQ(height, 700);
  EXPECT_GT(fs::file_size(picture), 0u);

  // Catches the success dialog's texts while it is open: it closes itself.
  const json confirm = app.evaluate_json(find_row + R"(
    const success = document.getElementById('successModal');
    window.e2eSuccess = null;
    new MutationObserver(() => {
      if (window.e2eSuccess || success.classList.contains('hidden')) return;
      window.e2eSuccess = { title: document.getElementById('successTitle').textContent,
        message: document.getElementById('successMessage').textContent,
        details: document.getElementById('successDetails').textContent };
    }).observe(success, { attributes: true, attributeFilter: ['class'] });
    row.querySelector('.actions-column button').click();
    return JSON.stringify({ open: !document.getElementById('confirmModal').classList.contains('hidden'),
      process: document.getElementById('modalProcessName').textContent,
      pid: document.getElementById('modalPid').textContent,
      port: document.getElementById('modalPort').textContent });
  )");
  EXPECT_EQ(confirm, json({{"open", true},
                           {"process", process_name},
                           {"pid", std::to_string(listener.pid())},
                           {"port", std::to_string(listener.port())}}));
  EXPECT_FALSE(listener.ended()) << "ended before the termination was confirmed";

  ASSERT_EQ(app.evaluate("document.getElementById('confirmKillBtn').click(); return 'confirmed'"),
            "confirmed");
  ASSERT_TRUE(spin_until([&] { return listener.ended(); }, 60s))
      << "pid " << listener.pid() << " still runs";
  ASSERT_TRUE(WIFSIGNALED(*listener.status()));
  EXPECT_EQ(WTERMSIG(*listener.status()), SIGTERM);

  ASSERT_TRUE(spin_until(
      [&] { return app.evaluate("return String(window.e2eSuccess !== null)") == "true"; }, 60s));
  const json success = app.evaluate_json("return JSON.stringify(window.e2eSuccess)");
  EXPECT_EQ(success["title"], "🎉 Mission Accomplished!");
  EXPECT_NE(success["message"].get<std::string>().find('"' + process_name + '"'), std::string::npos)
      << success["message"];
  EXPECT_NE(success["details"].get<std::string>().find(" " + std::to_string(listener.port()) + " "),
            std::string::npos)
      << success["details"];

  // The reload that follows the termination, and nothing else, drops the row.
  EXPECT_TRUE(spin_until(
      [&] {
        return app.evaluate(
                   find_row +
                   "return String(!row && !document.getElementById('refreshBtn').disabled)") ==
               "true";
      },
      60s))
      << "the row of port " << listener.port() << " is still listed";
  EXPECT_EQ(app.evaluate("return document.getElementById('statusDot').className"),
            "status-dot status-ready");
}

// The nginx case: a worker that shares its master's listening socket, and a
// master that starts a new worker at once. Ending the worker frees nothing,
// and the page must say so rather than report the port free.
TEST(Termination, KillingARestartedWorkerSaysThePortIsStillBusyAndWhoStartedItAgain) {
  ListenerProcess master("--master");
  ASSERT_GT(master.worker(), 0);
  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  ASSERT_TRUE(app.reload_quiet());
  const std::string find_row = row_lookup(master.port(), master.worker());
  ASSERT_TRUE(wait_for_row(app, master.port(), master.worker()))
      << "no row for port " << master.port() << " and worker " << master.worker();

  // The confirmation warns before anything happens, naming the master.
  ASSERT_EQ(app.evaluate(find_row + R"(
    const success = document.getElementById('successModal');
    window.e2eSuccessShown = false;
    new MutationObserver(() => {
      if (!success.classList.contains('hidden')) window.e2eSuccessShown = true;
    }).observe(success, { attributes: true, attributeFilter: ['class'] });
    row.querySelector('.actions-column button').click();
    return document.getElementById('modalPid').textContent)"),
            std::to_string(master.worker()));
  std::string warnings;
  EXPECT_TRUE(spin_until(
      [&] {
        warnings = app.evaluate("return document.getElementById('modalKillWarnings').textContent");
        return warnings.find(std::to_string(master.pid())) != std::string::npos;
      },
      10s))
      << "the shared socket's other holder is not named: " << warnings;

  ASSERT_EQ(app.evaluate("document.getElementById('confirmKillBtn').click(); return 'confirmed'"),
            "confirmed");
  ASSERT_TRUE(spin_until(
      [&] {
        return app.evaluate(
                   "return String(!document.getElementById('outcomeModal').classList.contains("
                   "'hidden'))") == "true";
      },
      60s))
      << "no result after the worker's kill";
  const json outcome = app.evaluate_json(R"(
    const text = (id) => document.getElementById(id).textContent;
    return JSON.stringify({ title: text('outcomeTitle'), message: text('outcomeMessage'),
      successShown: window.e2eSuccessShown });
  )");
  const std::string port = std::to_string(master.port());
  EXPECT_EQ(outcome["title"], "⚠️ Port " + port + " is still busy");
  const std::string message = outcome["message"];
  EXPECT_TRUE(message.starts_with("Process " + std::to_string(master.worker()) + " ended, but "))
      << message;
  EXPECT_NE(message.find("port " + port + " is still busy"), std::string::npos) << message;
  EXPECT_EQ(outcome["successShown"], false) << "the port was reported free";
  save_snapshot(app.web_view(), fs::path(TIDEWATCH_E2E_OUTPUT_DIR) / "e2e-restarted-worker.png");
  EXPECT_FALSE(master.ended()) << "the master was ended too";
}

}  // namespace
}  // namespace tidewatch
