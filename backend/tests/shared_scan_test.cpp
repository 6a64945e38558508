// Overlapping calls of the port commands, against a stand-in lsof that counts
// its runs and holds each one until the test lets it go.
#include "commands/shared_scan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "commands/commands.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

int count_lines(const std::string& file) {
  std::ifstream in(file);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

template <class Condition>
bool eventually(Condition condition) {
  // Only a guard against a hang, far above the moments this takes.
  for (int i = 0; i < 6000 && !condition(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

TEST(SharedScanTest, CallsThatComeWhileAScanRunsShareItsLsof) {
  const std::string base = ::testing::TempDir() + "tidewatch-shared-" + std::to_string(::getpid());
  const std::string runs = base + "-runs";
  const std::string gate = base + "-gate";
  ::unlink(runs.c_str());
  ::unlink(gate.c_str());
  const ScopedEnvironment environment{{"FAKE_LSOF_OUTPUT", fixture_path("lsof-output.txt")},
                                      {"FAKE_LSOF_COUNT_FILE", runs},
                                      {"FAKE_LSOF_WAIT_FOR", gate}};
  const auto runner = fake_lsof_runner();
  FakeProcessTable processes;
  RecordingSignaller signaller;
  Platform platform{processes, *runner, signaller, system_socket_table()};
  SharedScan shared_scan(platform);

  // The page's load, a click on Refresh and a timer tick, all at once.
  std::vector<SharedScan::Result> results(3);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { results[0] = get_port_info(shared_scan); });
  ASSERT_TRUE(eventually([&] { return count_lines(runs) == 1; })) << "lsof never started";
  callers.emplace_back([&] { results[1] = refresh_ports(shared_scan); });
  callers.emplace_back([&] { results[2] = get_port_info(shared_scan); });
  ASSERT_TRUE(eventually([&] { return shared_scan.sharing() == 2; }));
  std::ofstream(gate).put('\n');
  for (std::thread& caller : callers) caller.join();

  EXPECT_EQ(count_lines(runs), 1);
  for (const SharedScan::Result& result : results) {
    ASSERT_TRUE(result->has_value()) << result->error();
    EXPECT_EQ((*result)->size(), 5U);
  }
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);

  // Sharing is only for calls that overlap: the next call scans afresh.
  const auto later = get_port_info(shared_scan);
  EXPECT_EQ(count_lines(runs), 2);
  EXPECT_NE(later, results[0]);
  ::unlink(runs.c_str());
  ::unlink(gate.c_str());
}

TEST(SharedScanTest, AStoppedScanFailsForEveryCallThatSharesIt) {
  const std::string pid_file =
      ::testing::TempDir() + "tidewatch-stopped-" + std::to_string(::getpid());
  ::unlink(pid_file.c_str());
  const ScopedEnvironment environment{{"FAKE_LSOF_HANG", "1"}, {"FAKE_LSOF_PID_FILE", pid_file}};
  const auto runner = fake_lsof_runner();
  FakeProcessTable processes;
  RecordingSignaller signaller;
  Platform platform{processes, *runner, signaller, system_socket_table()};
  StopSignal stop;
  ScanLimits limits;
  limits.stop = &stop;
  SharedScan shared_scan(platform, limits);

  std::vector<SharedScan::Result> results(2);
  std::thread first([&] { results[0] = get_port_info(shared_scan); });
  ASSERT_TRUE(eventually([&] { return ::access(pid_file.c_str(), F_OK) == 0; }));
  std::thread second([&] { results[1] = refresh_ports(shared_scan); });
  ASSERT_TRUE(eventually([&] { return shared_scan.sharing() == 1; }));
  stop.request();
  first.join();
  second.join();
  for (const SharedScan::Result& result : results) {
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(),
              "Failed to scan ports: the scan was stopped as the application closes");
  }
  pid_t lsof = 0;
  std::ifstream(pid_file) >> lsof;
  EXPECT_FALSE(process_runs(lsof));
  ::unlink(pid_file.c_str());
}

}  // namespace
}  // namespace tidewatch::testing
