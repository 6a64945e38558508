// The back end under load, against the real platform: many calls at once,
// an lsof that floods both pipes, and processes that come and go mid-scan.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "commands/commands.hpp"
#include "main/worker_count.hpp"
#include "port_scanner/port_scanner.hpp"
#include "test_support.hpp"
#include "text/utf8.hpp"

extern char** environ;

namespace tidewatch::testing {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

std::string own_name() {
  std::ifstream file("/proc/self/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

// A kibibyte figure from /proc/self/status, e.g. "VmHWM".
std::size_t status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1));
  }
  throw std::runtime_error("no " + key + " in /proc/self/status");
}

// How far the resident set grows above where it stands now while `work`
// runs, from the kernel's peak counter, which "5" in clear_refs resets to the
// present size (proc(5)).
template <class Work>
std::size_t peak_growth_bytes(Work&& work) {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const std::size_t before = status_kib("VmRSS");
  work();
  const std::size_t peak = status_kib("VmHWM");
  return peak > before ? (peak - before) * 1024 : 0;
}

// A directory of our own with an executable `lsof` in it, removed at the end.
class StandInLsof {
 public:
  explicit StandInLsof(const std::string& script) {
    char directory[] = "/tmp/tidewatch-stress-XXXXXX";
    if (::mkdtemp(directory) == nullptr) throw std::runtime_error("cannot make a directory");
    directory_ = directory;
    std::ofstream(directory_ + "/lsof") << "#!/bin/sh\n" << script;
    ::chmod((directory_ + "/lsof").c_str(), 0755);
  }
  ~StandInLsof() {
    ::unlink((directory_ + "/lsof").c_str());
    ::rmdir(directory_.c_str());
  }
  StandInLsof(const StandInLsof&) = delete;
  StandInLsof& operator=(const StandInLsof&) = delete;

  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
};

TEST(ConcurrentStressTest, HundredCallsAtOnceThroughTheRealPlatformEachAnswerOnce) {
  // So every scan has at least one of our sockets to report.
  LoopbackSocket listener(SOCK_STREAM, LoopbackSocket::Children::inherit);
  asio::thread_pool pool(default_worker_count());
  Dispatcher dispatcher(pool, system_platform());
  const auto own_pid = static_cast<Pid>(::getpid());

  constexpr int kEach = 50;
  struct Call {
    bool scan = false;
    std::atomic<int> answers{0};
    Outcome outcome = Outcome::rejected;
    std::string json;
  };
  std::vector<Call> calls(2 * kEach);
  std::mutex mutex;
  std::condition_variable all_answered;
  int answered = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Call& call = calls[i];
    call.scan = i % 2 == 0;
    // Our own pid exists; no Linux pid reaches 2^32 - 1 (pid_max is at most 2^22).
    const nlohmann::json arguments =
        call.scan ? nlohmann::json() : nlohmann::json{{"pid", i % 4 == 1 ? own_pid : 4294967295U}};
    dispatcher.dispatch(
        call.scan ? "get_port_info" : "check_process_exists", arguments,
        Reply([&call, &mutex, &all_answered, &answered](Outcome outcome, std::string json) {
          if (call.answers.fetch_add(1) > 0) return;
          call.outcome = outcome;
          call.json = std::move(json);
          const std::lock_guard lock(mutex);
          ++answered;
          all_answered.notify_one();
        }));
  }
  {
    // Only a guard against a hang, far above the seconds this takes.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(all_answered.wait_for(lock, std::chrono::minutes(4),
                                      [&] { return answered == static_cast<int>(calls.size()); }))
        << answered << " of " << calls.size() << " calls answered";
  }
  // Every task has ended once the pool is joined: a second answer would show.
  pool.join();

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    EXPECT_EQ(call.answers, 1) << "call " << i;
    ASSERT_EQ(call.outcome, Outcome::resolved) << "call " << i << ": " << call.json;
    if (call.scan) {
      const auto list = nlohmann::json::parse(call.json);
      ASSERT_TRUE(list.is_array());
      const bool lists_us =
          std::any_of(list.begin(), list.end(), [&](const nlohmann::json& record) {
            return record.at("pid") == own_pid && record.at("protocol") == "TCP";
          });
      EXPECT_TRUE(lists_us) << "call " << i << " lost our listener";
    } else {
      EXPECT_EQ(call.json, i % 4 == 1 ? "true" : "false") << "call " << i;
    }
  }
}

TEST(FloodStressTest, RunnerDrainsTwoHundredMegabytesOnBothPipesInBoundedMemory) {
  // The fixture lsof writes this much to standard output and the same to
  // standard error at once: a runner reading one pipe at a time stalls.
  constexpr std::size_t kMiBPerPipe = 100;
  const auto runner = fake_lsof_runner();
  std::size_t received = 0;
  Expected<ProgramExit, RunFailure> status = ProgramExit{};
  const std::size_t growth = peak_growth_bytes([&] {
    const ScopedEnvironment environment{{"FAKE_LSOF_FLOOD_MIB", std::to_string(kMiBPerPipe)}};
    status = runner->run("lsof", {"-i", "-P", "-n"},
                         [&](std::string_view piece) { received += piece.size(); }, {});
  });

  ASSERT_TRUE(status.has_value()) << status.error().system.describe();
  EXPECT_EQ(status->exit_status, 0);
  EXPECT_EQ(received, kMiBPerPipe * kMiB);
  // Neither stream is kept: the runner holds one read buffer at a time.
  EXPECT_LT(growth, 16 * kMiB) << "for " << 2 * kMiBPerPipe << " MiB of output";
}

TEST(FloodStressTest, ScanParsesAFloodAsItArrivesInBoundedMemory) {
  // 100 MiB on standard output, mostly lines the scan skips with a socket line
  // in every block, and 100 MiB of noise on standard error at the same time.
  // The records stay few, so what the scan holds shows in the peak: had it
  // kept the output whole, the peak would grow by more than the output.
  std::string block;
  for (int i = 0; i < 127; ++i) block += "lsof: a warning line that is no socket line at all\n";
  const std::string socket_line = "flood 4242 user 3u IPv4 0x1 0t0 TCP 127.0.0.1:8080 (LISTEN)";
  block += socket_line;  // `yes` adds the line feed
  const std::size_t block_bytes = block.size() + 1;
  const std::size_t blocks = 100 * kMiB / block_bytes;
  StandInLsof lsof("yes 'noise on standard error' | head -c " + std::to_string(100 * kMiB) +
                   " >&2 &\n" + "echo 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME'\n" +
                   "yes '" + block + "' | head -c " + std::to_string(blocks * block_bytes) +
                   "\nwait\n");
  const auto runner = program_runner_searching({lsof.directory()});

  FakeProcessTable processes;
  processes.processes[4242] = {"flood", {"flood", "--port", "8080"}};
  Expected<std::vector<PortInfo>, std::string> scanned = std::vector<PortInfo>{};
  const std::size_t growth = peak_growth_bytes([&] { scanned = scan_ports(processes, *runner); });

  ASSERT_TRUE(scanned.has_value()) << scanned.error();
  ASSERT_EQ(scanned->size(), blocks);
  EXPECT_EQ(scanned->front(), (PortInfo{8080,
                                        "TCP",
                                        4242,
                                        "flood",
                                        "flood --port 8080",
                                        "LISTEN",
                                        "100",
                                        "127.0.0.1:8080",
                                        {},
                                        "IPv4",
                                        "0x1"}));
  EXPECT_EQ(scanned->back(), scanned->front());
  // While the list grows its old and new buffers are held at once: half as
  // much again as the records at the peak.
  const std::size_t records_bytes = scanned->capacity() * sizeof(PortInfo);
  EXPECT_LT(growth, records_bytes * 3 / 2 + 16 * kMiB)
      << "records take " << records_bytes << " bytes";
}

// Starts short-lived children that inherit our listener, and reaps them, in a
// loop on a thread of its own until stopped. Every pid it ever started is
// remembered.
class ProcessChurn {
 public:
  ProcessChurn() : thread_([this] { run(); }) {}
  ~ProcessChurn() {
    stop_ = true;
    thread_.join();
  }
  ProcessChurn(const ProcessChurn&) = delete;
  ProcessChurn& operator=(const ProcessChurn&) = delete;

  std::set<Pid> started() const {
    const std::lock_guard lock(mutex_);
    return started_;
  }

  static std::string child_command_line() { return "sleep 0.3"; }

 private:
  void run() {
    std::deque<pid_t> alive;
    char sleep_program[] = "sleep";
    char duration[] = "0.3";
    char* argv[] = {sleep_program, duration, nullptr};
    while (!stop_) {
      pid_t child = 0;
      if (::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) == 0) {
        alive.push_back(child);
        const std::lock_guard lock(mutex_);
        started_.insert(static_cast<Pid>(child));
      }
      // Keep a couple of dozen alive; the oldest is reaped as a new one comes.
      if (alive.size() > 24) {
        ::waitpid(alive.front(), nullptr, 0);
        alive.pop_front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const pid_t child : alive) ::waitpid(child, nullptr, 0);
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::set<Pid> started_;
  std::thread thread_;
};

TEST(ConcurrentStressTest, ScansWhileProcessesComeAndGoReportOnlyRealCommandLines) {
  // Inherited, so the churning children hold it too and show up in the scans.
  LoopbackSocket listener(SOCK_STREAM, LoopbackSocket::Children::inherit);
  const std::string own_command = own_command_line();
  const std::string own_comm = own_name();
  std::vector<PortInfo> child_records;
  {
    ProcessChurn churn;
    for (int scan = 0; scan < 15; ++scan) {
      const auto ports = scan_ports(system_process_table(), system_program_runner());
      ASSERT_TRUE(ports.has_value()) << ports.error();
      const std::set<Pid> children = churn.started();
      for (const PortInfo& record : *ports) {
        // Any process's arguments are texts joined by single spaces.
        EXPECT_TRUE(is_valid_utf8(record.command)) << record.command;
        EXPECT_EQ(record.command.find('\0'), std::string::npos) << record.pid;
        if (children.contains(record.pid)) child_records.push_back(record);
      }
    }
  }
  // A child is caught at any moment of its life: not yet in the snapshot,
  // still our copy before its exec, the program it became, a zombie with no
  // arguments, or gone before its arguments were read.
  const std::set<std::string> possible{"Unknown", own_command, ProcessChurn::child_command_line(),
                                       ""};
  for (const PortInfo& record : child_records) {
    if (record.process_name != "sleep" && record.process_name != own_comm) continue;  // pid reused
    EXPECT_TRUE(possible.contains(record.command))
        << "pid " << record.pid << " (" << record.process_name << "): \"" << record.command << "\"";
  }
  // Without records of children the test would prove nothing.
  EXPECT_FALSE(child_records.empty());
}

}  // namespace
}  // namespace tidewatch::testing
