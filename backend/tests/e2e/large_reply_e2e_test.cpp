// End-to-end: replies of tens of megabytes through the real bridge, in the
// real window: whole in the page, and kept by the shell only until fetched.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "app_run.hpp"
#include "test_support.hpp"

namespace tidewatch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kPid = 4242;
// Each record carries a command of the full record length (4,096 characters),
// so this many make a list of more than 50 MB.
constexpr int kRecords = 12'000;

std::string lsof_output(int records) {
  std::string output = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
  for (int i = 0; i < records; ++i) {
    output += "java " + std::to_string(kPid) + " user " + std::to_string(i) +
              "u IPv4 0x1 0t0 TCP 127.0.0.1:" + std::to_string(1024 + i) + " (LISTEN)\n";
  }
  return output;
}

// One process whose command line is longer than a record keeps, so that its
// records end in "…" and the answer is text beyond Latin-1, the costlier kind.
class LargeReplyTest : public ::testing::Test {
 protected:
  LargeReplyTest() {
    processes_.processes[kPid] = {"java", {"java", "-cp", std::string(10'000, 'x')}};
    runner_.output = lsof_output(kRecords);
  }

  testing::FakeProcessTable processes_;
  testing::FakeRunner runner_;
  testing::RecordingSignaller signaller_;
  testing::FakeSocketTable sockets_;
  Platform platform_{processes_, runner_, signaller_, sockets_};
};

TEST_F(LargeReplyTest, ArrivesWholeThroughTheBridge) {
  testing::AppRun app(platform_);
  ASSERT_TRUE(app.wait_for_page());
  const json seen = json::parse(app.evaluate(R"(
    try {
      const list = await window.tidewatch.invoke('get_port_info');
      const last = list[list.length - 1];
      return JSON.stringify({
        array: Array.isArray(list),
        length: list.length,
        characters: JSON.stringify(list).length,
        last_port: last.port,
        command_length: last.command.length,
        command_end: last.command.slice(-1),
      });
    } catch (error) {
      return JSON.stringify({ rejected: String(error) });
    })",
                                             300s));
  ASSERT_FALSE(seen.contains("rejected")) << seen;
  EXPECT_TRUE(seen["array"].get<bool>());
  EXPECT_EQ(seen["length"], kRecords);
  EXPECT_GT(seen["characters"].get<long>(), 50'000'000L) << "the reply is smaller than meant";
  EXPECT_EQ(seen["last_port"], 1024 + kRecords - 1);
  EXPECT_EQ(seen["command_length"], 4096);
  EXPECT_EQ(seen["command_end"], "…");
}

// The shell's side of the wire: a large answer is a path to fetch once, and
// the page's reload drops what it did not fetch.
TEST_F(LargeReplyTest, IsKeptForOneFetchAndNotPastAReload) {
  testing::AppRun app(platform_);
  ASSERT_TRUE(app.wait_for_page());
  const std::string ask = R"(
    // The shell answers in the reply's error text.
    const text = await window.webkit.messageHandlers.tidewatch.postMessage(
        { kind: 'invoke', command: 'get_port_info', args: '{}' }).then(String, (error) => error.message);
    return JSON.parse(text).fetch;)";
  // The status of each fetch, and whether it gave the whole envelope.
  const auto fetch_twice = [](const std::string& path) {
    return "const path = " + json(path).dump() + R"(;
      const statuses = [];
      for (const round of [1, 2]) {
        const response = await fetch(path, { cache: 'no-store' });
        const body = await response.text();
        statuses.push(`${response.status} ${body.startsWith('{"ok":[') && body.endsWith('}]}')}`);
      }
      return statuses.join(', ');)";
  };

  const std::string path = app.evaluate(ask, 300s);
  ASSERT_TRUE(path.starts_with("/.answers/")) << path;
  EXPECT_EQ(app.evaluate(fetch_twice(path), 300s), "200 true, 404 false");

  const std::string unfetched = app.evaluate(ask, 300s);
  ASSERT_TRUE(unfetched.starts_with("/.answers/")) << unfetched;
  ASSERT_TRUE(app.reload());
  EXPECT_EQ(app.evaluate(fetch_twice(unfetched), 300s), "404 false, 404 false");
}

}  // namespace
}  // namespace tidewatch
