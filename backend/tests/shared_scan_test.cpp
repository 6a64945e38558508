// Overlapping calls of the port commands, against a stand-in lsof that counts
// its runs and holds each one until the test lets it go.
#include "commands/shared_scan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A stand-in lsof that answers the fixture's five sockets, counts its runs
// and holds each one until the gate opens, after which every run passes.
class GatedLsof {
 public:
  explicit GatedLsof(const std::string& name)
      : runs_(file(name, "runs")),
        gate_(file(name, "gate")),
        environment_{{"FAKE_LSOF_OUTPUT", fixture_path("lsof-output.txt")},
                     {"FAKE_LSOF_COUNT_FILE", runs_},
                     {"FAKE_LSOF_WAIT_FOR", gate_}} {}
  ~GatedLsof() {
    ::unlink(runs_.c_str());
    ::unlink(gate_.c_str());
  }
  GatedLsof(const GatedLsof&) = delete;
  GatedLsof& operator=(const GatedLsof&) = delete;

  ProgramRunner& runner() { return *runner_; }
  int runs() const { return count_lines(runs_); }
  void open() const { std::ofstream(gate_).put('\n'); }

 private:
  // Left by no earlier run: a crashed test's files are removed first.
  static std::string file(const std::string& name, const char* what) {
    std::string path =
        ::testing::TempDir() + "tidewatch-" + name + "-" + std::to_string(::getpid()) + "-" + what;
    ::unlink(path.c_str());
    return path;
  }

  std::string runs_;
  std::string gate_;
  ScopedEnvironment environment_;
  std::unique_ptr<ProgramRunner> runner_ = fake_lsof_runner();
};

TEST(SharedScanTest, CallsThatComeWhileAScanRunsShareItsLsof) {
  GatedLsof lsof("shared");
  FakeProcessTable processes;
  RecordingSignaller signaller;
  Platform platform{processes, lsof.runner(), signaller, system_socket_table()};
  SharedScan shared_scan(platform);

  // The page's load, a click on Refresh and a timer tick, all at once.
  std::vector<SharedScan::Result> results(3);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { results[0] = get_port_info(shared_scan); });
  ASSERT_TRUE(eventually([&] { return lsof.runs() == 1; })) << "lsof never started";
  callers.emplace_back([&] { results[1] = refresh_ports(shared_scan); });
  callers.emplace_back([&] { results[2] = get_port_info(shared_scan); });
  ASSERT_TRUE(eventually([&] { return shared_scan.sharing() == 2; }));
  lsof.open();
  for (std::thread& caller : callers) caller.join();

  EXPECT_EQ(lsof.runs(), 1);
  for (const SharedScan::Result& result : results) {
    ASSERT_TRUE(result->has_value()) << result->error();
    EXPECT_EQ((*result)->size(), 5U);
  }
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);

  // Sharing is only for calls that overlap: the next call scans afresh.
  const auto later = get_port_info(shared_scan);
  EXPECT_EQ(lsof.runs(), 2);
  EXPECT_NE(later, results[0]);
}

// A scan with one of the kernel's lists cannot tell unlisted sockets: a call
// that needs both lists never takes it, and does not start a second lsof
// beside it either.
TEST(SharedScanTest, ACallSharesAScanInFlightOnlyWhenItHasTheListsTheCallNeeds) {
  struct Case {
    const char* name;
    KernelLists running;
    KernelLists arriving;
    bool shares;
  };
  for (const Case& c : {
           Case{"one list serves one", KernelLists::one, KernelLists::one, true},
           Case{"both serve one", KernelLists::before_and_after, KernelLists::one, true},
           Case{"one does not serve both", KernelLists::one, KernelLists::before_and_after, false},
       }) {
    SCOPED_TRACE(c.name);
    GatedLsof lsof("lists");
    FakeProcessTable processes;
    RecordingSignaller signaller;
    FakeSocketTable sockets;
    Platform platform{processes, lsof.runner(), signaller, sockets};
    SharedScan shared_scan(platform);

    SharedScan::Result first;
    SharedScan::Result second;
    std::thread running([&] { first = shared_scan.scan(c.running); });
    ASSERT_TRUE(eventually([&] { return lsof.runs() == 1; })) << "lsof never started";
    std::thread arriving([&] { second = shared_scan.scan(c.arriving); });
    ASSERT_TRUE(eventually([&] { return shared_scan.sharing() == 1; }));
    EXPECT_EQ(lsof.runs(), 1) << "a second lsof ran beside the first";
    lsof.open();
    running.join();
    arriving.join();

    ASSERT_TRUE(first->has_value()) << first->error();
    ASSERT_TRUE(second->has_value()) << second->error();
    EXPECT_EQ(first == second, c.shares);
    EXPECT_EQ(lsof.runs(), c.shares ? 1 : 2);
    EXPECT_EQ(first->lists, c.running);
    EXPECT_EQ(second->lists, c.shares ? c.running : c.arriving);
    EXPECT_EQ(sockets.listings, first->lists == KernelLists::one ? (c.shares ? 1 : 3) : 2);
  }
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

// What happened, in order, to a runner and a socket table that a scan uses.
class Timeline {
 public:
  void add(std::string event) {
    const std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// An lsof that writes its canned pieces, telling the timeline of each.
class TimelineRunner : public ProgramRunner {
 public:
  TimelineRunner(Timeline& timeline, std::vector<std::string> pieces)
      : timeline_(timeline), pieces_(std::move(pieces)) {}

  Expected<ProgramExit, RunFailure> run(const std::string&, const std::vector<std::string>&,
                                        const OutputSink& on_output, const RunLimits&) override {
    timeline_.add("lsof starts");
    for (const std::string& piece : pieces_) {
      timeline_.add("lsof writes");
      on_output(piece);
    }
    timeline_.add("lsof ends");
    ProgramExit exit;
    exit.exit_status = pieces_.empty() ? 1 : 0;  // lsof's word for "found nothing"
    return exit;
  }

 private:
  Timeline& timeline_;
  std::vector<std::string> pieces_;
};

class TimelineSocketTable : public FakeSocketTable {
 public:
  explicit TimelineSocketTable(Timeline& timeline) : timeline_(timeline) {}
  Expected<std::vector<KernelSocket>, SystemError> list_sockets() override {
    timeline_.add("list");
    return FakeSocketTable::list_sockets();
  }

 private:
  Timeline& timeline_;
};

// A socket in both of the kernel's lists counts as lasting all through lsof's
// look at the processes: the first list must be whole before lsof starts,
// and the second must not begin before lsof has looked at every process,
// which it has once it writes (or, writing nothing, once it has ended).
TEST(SharedScanTest, TheKernelsListsComeBeforeLsofStartsAndAfterItHasLooked) {
  const std::string heading = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
  const std::string line = "nginx 10 root 6u IPv4 123 0t0 TCP *:80 (LISTEN)\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    const char* looked;  // the event after which lsof has looked
  };
  for (const Case& c : {Case{"writes", {heading, line, line}, "lsof writes"},
                        Case{"writes nothing", {}, "lsof ends"}}) {
    SCOPED_TRACE(c.name);
    Timeline timeline;
    TimelineRunner runner(timeline, c.pieces);
    TimelineSocketTable sockets(timeline);
    FakeProcessTable processes;
    RecordingSignaller signaller;
    Platform platform{processes, runner, signaller, sockets};
    SharedScan shared_scan(platform);
    const SharedScan::Result result = shared_scan.scan(KernelLists::before_and_after);
    ASSERT_TRUE(result->has_value()) << result->error();

    const std::vector<std::string> events = timeline.events();
    const auto first = [&events](const std::string& event, std::size_t from = 0) {
      return std::find(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(), event) -
             events.begin();
    };
    ASSERT_EQ(std::count(events.begin(), events.end(), "list"), 2)
        << ::testing::PrintToString(events);
    EXPECT_EQ(first("list"), 0);
    EXPECT_EQ(first("lsof starts"), 1);
    EXPECT_GT(first("list", 1), first(c.looked)) << ::testing::PrintToString(events);
  }
}

// get_port_info's figures come from its one list, whenever beside lsof it ran.
TEST(SharedScanTest, AScanWithOneListGivesTheRecordsTheirFiguresFromIt) {
  const std::string heading = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
  const std::string line =
      "nginx 10 root 6u IPv4 123 0t0 TCP 127.0.0.1:80->127.0.0.1:5000 (ESTABLISHED)\n";
  Timeline timeline;
  TimelineRunner runner(timeline, {heading, line});
  TimelineSocketTable sockets(timeline);
  KernelSocket socket;
  socket.protocol = "TCP";
  socket.socket_id = "123";
  socket.bytes_sent = 4096;
  socket.bytes_received = 512;
  sockets.before = {socket};
  FakeProcessTable processes;
  RecordingSignaller signaller;
  Platform platform{processes, runner, signaller, sockets};
  SharedScan shared_scan(platform);

  const SharedScan::Result result = get_port_info(shared_scan);
  ASSERT_TRUE(result->has_value()) << result->error();
  const std::vector<std::string> events = timeline.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "list"), 1)
      << ::testing::PrintToString(events);
  ASSERT_EQ((*result)->size(), 1U);
  EXPECT_EQ((*result)->front().bytes_sent, 4096U);
  EXPECT_EQ((*result)->front().bytes_received, 512U);
}

}  // namespace
}  // namespace tidewatch::testing
