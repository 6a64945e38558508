// End-to-end: another machine's sockets in the real window, through a real
// sshd on 127.0.0.1 (ssh_server.hpp). The window's ssh reads the test's own
// client config and the host list the test's own home, through the two
// variables the transport reads for tests, so nothing of the user's ~/.ssh
// is read or changed. Skipped when sshd cannot start.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app_run.hpp"
#include "listeners.hpp"
#include "ssh_server.hpp"
#include "test_support.hpp"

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
using testing::SshServer;
using testing::wait_for_row;

SshServer* server = nullptr;

class SshWindow : public ::testing::Test {
 protected:
  // One server for the program: the window's transport reads its variables
  // once per process.
  static void SetUpTestSuite() {
    if (server != nullptr) return;
    server = new SshServer();  // NOLINT(cppcoreguidelines-owning-memory)
    // tw-test is reached as localhost, whose key the test knows; a host
    // typed as 127.0.0.1 is the same server under a name it does not know,
    // and a shared connection of its own (the socket's name hashes the
    // host name).
    testing::write_text(server->path("window.known"),
                        server->known_hosts_line("host_key", "localhost"));
    const std::string config =
        server->client_config("window", "window.known", "user_key", "", "localhost");
    fs::create_directories(server->path("home/.ssh"));
    fs::copy_file(config, server->path("home/.ssh/config"));
    ::setenv("TIDEWATCH_TEST_SSH_CONFIG", config.c_str(), 1);
    ::setenv("TIDEWATCH_TEST_SSH_HOME", server->path("home").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server;  // NOLINT(cppcoreguidelines-owning-memory)
    server = nullptr;
  }
  void SetUp() override {
    if (!server->running()) GTEST_SKIP() << "sshd did not start on 127.0.0.1";
  }

  // Chooses `host` in the header's picker as a user does.
  static std::string choose(AppRun& app, const std::string& host) {
    return app.evaluate(
        "const select = document.getElementById('hostSelect');\n"
        "select.value = " +
        json(host).dump() +
        ";\n"
        "if (select.value !== " +
        json(host).dump() +
        ") return 'not offered';\n"
        "select.dispatchEvent(new Event('change'));\n"
        "return 'chosen';");
  }

  static std::string status_text(AppRun& app) {
    return app.evaluate("return document.getElementById('statusText').textContent");
  }
};

TEST_F(SshWindow, AConfiguredHostListsItsSocketsAndKillsItsProcessOverSsh) {
  ListenerProcess listener;
  const pid_t pid = listener.pid();
  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  ASSERT_TRUE(app.reload_quiet("en"));

  // The picker offers the host of the test's ~/.ssh/config once list_ssh_hosts answers.
  ASSERT_TRUE(spin_until([&] { return choose(app, "tw-test") == "chosen"; }, 30s))
      << "tw-test is not offered in the host picker";
  ASSERT_TRUE(wait_for_row(app, listener.port(), pid))
      << "no row for port " << listener.port() << " and pid " << pid << " on tw-test";
  EXPECT_TRUE(status_text(app).starts_with("tw-test · ")) << status_text(app);
  EXPECT_EQ(app.evaluate("const bar = document.getElementById('hostBar');"
                         "return bar.classList.contains('hidden') ? 'hidden' : "
                         "document.getElementById('hostBarText').textContent"),
            "Showing tw-test: only the sockets of the user Tidewatch logs in as. Turn on sudo to "
            "see every user’s.");
  // The list came over ssh: the window's shared connection to the host is open.
  const fs::path control = fs::path(::getenv("XDG_RUNTIME_DIR")) / "tidewatch-ssh";
  EXPECT_TRUE(fs::exists(control) && !fs::is_empty(control))
      << "no shared connection in " << control;

  // Pictures of the window with the host chosen and its whole list, for a
  // person to look at.
  ASSERT_EQ(app.evaluate("const search = document.getElementById('searchInput');"
                         "search.value = ''; search.dispatchEvent(new Event('input'));"
                         "return 'cleared'"),
            "cleared");
  for (const char* language : {"en", "zh"}) {
    ASSERT_EQ(app.evaluate(std::string("const select = document.getElementById('languageSelect');"
                                       "select.value = '") +
                           language + "'; select.dispatchEvent(new Event('change')); return 'set'"),
              "set");
    for (const auto& [width, height] : {std::pair{800, 600}, std::pair{1600, 1000}}) {
      gtk_window_resize(app.window(), width, height);
      const std::string size = std::to_string(width) + "x" + std::to_string(height);
      ASSERT_TRUE(spin_until(
          [&] {
            return app.evaluate("return `${window.innerWidth}x${window.innerHeight}`") == size;
          },
          30s))
          << "the window did not take the size " << size;
      testing::spin_for(300ms);
      save_snapshot(app.web_view(), fs::path(TIDEWATCH_E2E_OUTPUT_DIR) /
                                        ("e2e-ssh-host-" + size + "-" + language + ".png"));
    }
  }
  ASSERT_EQ(app.evaluate("const select = document.getElementById('languageSelect');"
                         "select.value = 'en'; select.dispatchEvent(new Event('change'));"
                         "return 'set'"),
            "set");

  const json confirm = app.evaluate_json(row_lookup(listener.port(), pid) + R"(
    row.querySelector('.actions-column button').click();
    const note = document.getElementById('modalHostNote');
    return JSON.stringify({ open: !document.getElementById('confirmModal').classList.contains('hidden'),
      pid: document.getElementById('modalPid').textContent,
      port: document.getElementById('modalPort').textContent,
      host: note.classList.contains('hidden') ? 'hidden' : note.textContent });
  )");
  EXPECT_EQ(confirm, json({{"open", true},
                           {"pid", std::to_string(pid)},
                           {"port", std::to_string(listener.port())},
                           {"host", "On tw-test, over SSH."}}));
  ASSERT_FALSE(listener.ended()) << "ended before the termination was confirmed";

  // The calls the confirmation made as it opened (its warnings) go over SSH
  // too; once they have all run, sshd starts no session until the kill.
  int sessions_before = server->sessions_started();
  auto last_session = std::chrono::steady_clock::now();
  ASSERT_TRUE(spin_until(
      [&] {
        const int sessions = server->sessions_started();
        if (sessions != sessions_before) {
          sessions_before = sessions;
          last_session = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - last_session > 3s;
      },
      60s));
  ASSERT_EQ(app.evaluate("document.getElementById('confirmKillBtn').click(); return 'confirmed'"),
            "confirmed");
  ASSERT_TRUE(spin_until([&] { return listener.ended(); }, 60s)) << "pid " << pid << " still runs";
  // This machine's own kill would end it too; the end came over SSH. The
  // remote kill answers a second after its SIGTERM, so the reload that
  // follows has not started yet.
  EXPECT_GT(server->sessions_started(), sessions_before) << "the kill did not go over SSH";
  ASSERT_TRUE(WIFSIGNALED(*listener.status()));
  EXPECT_EQ(WTERMSIG(*listener.status()), SIGTERM);
  // The reload that follows the termination drops the row.
  EXPECT_TRUE(spin_until(
      [&] {
        return app.evaluate(
                   row_lookup(listener.port(), pid) +
                   "return String(!row && !document.getElementById('refreshBtn').disabled)") ==
               "true";
      },
      60s))
      << "the row of port " << listener.port() << " is still listed";
  EXPECT_TRUE(status_text(app).starts_with("tw-test · ")) << status_text(app);
}

TEST_F(SshWindow, ATypedHostWhoseKeyIsUnknownAsksWithTheFingerprintAndConnectsOnceTrusted) {
  const std::string host = server->own_user() + "@127.0.0.1:" + std::to_string(server->port());
  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  ASSERT_TRUE(app.reload_quiet("en"));

  ASSERT_EQ(app.evaluate("document.getElementById('hostsBtn').click();"
                         "document.getElementById('hostInput').value = " +
                         json(host).dump() +
                         ";"
                         "document.getElementById('hostAddBtn').click(); return 'added'"),
            "added");
  const auto key_dialog = [&] {
    return app.evaluate_json(R"(
      const dialog = document.getElementById('hostKeyModal');
      const text = (id) => document.getElementById(id).textContent;
      return JSON.stringify({ open: !dialog.classList.contains('hidden'),
        host: text('hostKeyHost'), fingerprint: text('hostKeyFingerprint'),
        message: text('hostKeyMessage') });
    )");
  };
  ASSERT_TRUE(spin_until([&] { return key_dialog()["open"] == true; }, 60s))
      << "no confirmation of the unknown host key; status: " << status_text(app);
  const json asked = key_dialog();
  EXPECT_EQ(asked["host"], host);
  EXPECT_EQ(asked["fingerprint"], server->fingerprint("host_key"));
  EXPECT_NE(asked["message"].get<std::string>().find(host), std::string::npos) << asked;
  EXPECT_EQ(testing::read_text(server->path("window.known")).find("[127.0.0.1]"), std::string::npos)
      << "the key was stored before the user trusted it";

  save_snapshot(app.web_view(), fs::path(TIDEWATCH_E2E_OUTPUT_DIR) / "e2e-ssh-host-key.png");
  ASSERT_EQ(app.evaluate("document.getElementById('hostKeyAcceptBtn').click(); return 'trusted'"),
            "trusted");
  // Trusted, the host's list loads: its own sshd's listener is in it.
  EXPECT_TRUE(spin_until(
      [&] {
        return app.evaluate(
                   "return String(pageState.currentPorts.some((record) => record.port === " +
                   std::to_string(server->port()) + " && record.process_name === 'sshd'))") ==
               "true";
      },
      60s))
      << "the host's list did not load; status: " << status_text(app);
  EXPECT_TRUE(status_text(app).starts_with(host + " · ")) << status_text(app);
  EXPECT_NE(testing::read_text(server->path("window.known")).find("[127.0.0.1]:"),
            std::string::npos);
}

}  // namespace
}  // namespace tidewatch
