// End-to-end: the real window refreshes by the changes since its last load
// while real listeners open and close between refreshes, and after each
// refresh its list, its rows and its new-row marks are those a whole load
// of the same moment gives.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_run.hpp"
#include "listeners.hpp"

namespace tidewatch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AppRun;
using testing::ListenerProcess;
using testing::LoopbackListener;
using testing::spin_until;

// The page's refresh and a whole load, asked at once. Compares what the page
// holds and shows with what the whole list gives, for the records of `pids`:
// those stand still while it runs, where the machine's other processes may
// come and go between two scans (calls that overlap share one, but one that
// comes just as a scan ends starts another).
constexpr const char* kCompare = R"(
  // The marks of the load before last two seconds; those end first.
  await new Promise((resolve) => setTimeout(resolve, 2100));
  const pids = new Set(PIDS);
  const ours = (list) => list.filter((record) => pids.has(record.pid));
  const before = new Map(ours(currentPorts).map((record) => [identityOf(record), record]));
  const generation = pageState.changes.generation;
  const [, whole] = await Promise.all([loadPorts(), window.tidewatch.invoke('get_port_info')]);
  const criteria = { search: '', protocol: '', state: '', sortColumn: 'port', sortDirection: 'asc' };
  const row = (record) => `${record.port} ${record.pid}`;
  const expectedRows = filterAndSort(ours(whole), criteria).map(row);
  const marked = ours(currentPorts).filter((record) => pageState.newMarks.has(identityOf(record)));
  return JSON.stringify({
    asChanges: !pageState.changesUnsupported && pageState.changes.generation !== generation,
    held: JSON.stringify(ours(currentPorts)),
    whole: JSON.stringify(ours(whole)),
    rows: ours(filteredPorts).map(row),
    expectedRows,
    marked: marked.map(identityOf).sort(),
    added: ours(currentPorts).filter((record) => !before.has(identityOf(record))).map(identityOf).sort(),
    keptObjects: ours(currentPorts).filter((record) => before.get(identityOf(record)) === record).length,
    kept: ours(currentPorts).filter((record) => before.has(identityOf(record))).length,
  });
)";

TEST(RefreshChanges, TheTableEqualsAWholeLoadAsListenersOpenAndClose) {
  std::vector<std::unique_ptr<ListenerProcess>> helpers;
  for (int index = 0; index < 3; ++index) helpers.push_back(std::make_unique<ListenerProcess>());
  std::vector<std::unique_ptr<LoopbackListener>> own;
  own.push_back(std::make_unique<LoopbackListener>(AF_INET6));

  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  ASSERT_EQ(app.evaluate(R"(
    localStorage.setItem('tidewatch-welcome-seen', 'true');
    localStorage.setItem('tidewatch-guide-seen', 'true');
    localStorage.setItem('autoRefresh', 'false');
    return 'stored')"),
            "stored");
  ASSERT_TRUE(app.reload());
  ASSERT_TRUE(spin_until(
      [&] {
        return app.evaluate("return String(!isLoading && pageState.changes.generation !== null)") ==
               "true";
      },
      120s))
      << "the first load never came";

  // Each round changes the sockets, then refreshes: processes end and
  // start, and this process opens and closes listeners of its own.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round == 1) helpers.erase(helpers.begin());
    if (round >= 1) helpers.push_back(std::make_unique<ListenerProcess>());
    if (round == 2) own.clear();
    if (round != 3) own.push_back(std::make_unique<LoopbackListener>(AF_INET6));

    std::string pids = "[" + std::to_string(getpid());
    for (const auto& helper : helpers) pids += "," + std::to_string(helper->pid());
    pids += "]";
    std::string script = kCompare;
    script.replace(script.find("PIDS"), 4, pids);
    const json seen = app.evaluate_json(script);
    EXPECT_TRUE(seen["asChanges"].get<bool>());
    EXPECT_EQ(seen["held"], seen["whole"]);
    EXPECT_EQ(seen["rows"], seen["expectedRows"]);
    EXPECT_EQ(seen["marked"], seen["added"]);
    EXPECT_FALSE(seen["added"].empty());
    // The records that stayed are the objects the page already had.
    EXPECT_EQ(seen["keptObjects"], seen["kept"]);
    EXPECT_GT(seen["kept"].get<int>(), 0);
  }
}

}  // namespace
}  // namespace tidewatch
