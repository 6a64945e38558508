// Termination through each signaller against real child processes: that the
// signals reach the process that was listed and nothing else, and that a
// signal the system refuses is reported.
#include "platform/signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "page_call/dispatcher.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

constexpr const char* kInNamespaceVariable = "TIDEWATCH_TEST_IN_PID_NAMESPACE";
constexpr uid_t kNobody = 65534;

struct SignallerKind {
  const char* name;
  std::function<Signaller&()> make;
};

Signaller& kill_signaller() {
  static const std::unique_ptr<Signaller> signaller = make_kill_signaller(system_process_table());
  return *signaller;
}

const SignallerKind kPidfd{"pidfd", []() -> Signaller& { return system_signaller(); }};
const SignallerKind kKill{"kill", []() -> Signaller& { return kill_signaller(); }};

std::string kind_name(const ::testing::TestParamInfo<SignallerKind>& info) {
  return info.param.name;
}

nlohmann::json pid_of(const ChildProcess& child) { return {{"pid", child.pid()}}; }

std::string failed(pid_t pid, const std::string& reason = {}) {
  std::string text = "Failed to kill process with PID: " + std::to_string(pid);
  return reason.empty() ? text : text + " (" + reason + ")";
}

StartTime start_time_of(const ChildProcess& child) {
  const auto status = system_process_table().read_status(static_cast<Pid>(child.pid()));
  if (!status) throw std::runtime_error("no status for child " + std::to_string(child.pid()));
  return status->start_time;
}

bool is_running(ChildProcess& child) {
  return child.wait_for_exit(std::chrono::milliseconds(20)) == -1;
}

class KillCommandTest : public ::testing::TestWithParam<SignallerKind> {
 protected:
  asio::thread_pool pool_{2};
  Platform platform_{system_process_table(), system_program_runner(), GetParam().make(),
                     system_socket_table()};
  Dispatcher dispatcher_{pool_, platform_};
};

TEST_P(KillCommandTest, TermThenKillReachTheChild) {
  auto honours_term = start_shell_child("exit 7");
  EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", pid_of(*honours_term)), resolved("true"));
  const int ended = honours_term->wait_for_exit(std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(ended)) << "status " << ended;
  EXPECT_EQ(WEXITSTATUS(ended), 7);  // its TERM trap ran and no SIGKILL cut it short

  auto ignores_term = start_shell_child("");
  EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", pid_of(*ignores_term)), resolved("true"));
  const int killed = ignores_term->wait_for_exit(std::chrono::seconds(10));
  ASSERT_TRUE(WIFSIGNALED(killed)) << "status " << killed;
  EXPECT_EQ(WTERMSIG(killed), SIGKILL);
}

TEST_P(KillCommandTest, ZombieCountsAsGone) {
  ChildProcess zombie({"true"});
  // Not reaped: it stays a zombie, still listed under its pid.
  for (int i = 0; i < 500; ++i) {
    const auto status = system_process_table().read_status(static_cast<Pid>(zombie.pid()));
    if (status && status->ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(call(dispatcher_, "check_process_exists", pid_of(zombie)), resolved("true"));
  EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", pid_of(zombie)),
            rejected_with(failed(zombie.pid())));
}

TEST_P(KillCommandTest, StartTimeOfTheRecordReachesTheListedChildOnly) {
  // The child inherits our listener, so lsof lists it as a holder too.
  const LoopbackSocket listener(SOCK_STREAM, LoopbackSocket::Children::inherit);
  ChildProcess child({"sleep", "60"});
  const Answer ports = call(dispatcher_, "get_port_info");
  ASSERT_EQ(ports.outcome, Outcome::resolved) << ports.json;
  nlohmann::json record;
  for (const nlohmann::json& candidate : nlohmann::json::parse(ports.json)) {
    if (candidate["pid"] == child.pid() && candidate["port"] == listener.port()) record = candidate;
  }
  ASSERT_TRUE(record.is_object()) << "no record of the child on port " << listener.port();
  ASSERT_TRUE(record["start_time"].is_string()) << record;

  const std::string other = record["start_time"].get<std::string>() + "1";
  EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", {{"pid", child.pid()}, {"start_time", other}}),
            rejected_with(
                failed(child.pid(), "it has ended and its PID now belongs to another process")));
  EXPECT_TRUE(is_running(child));

  EXPECT_EQ(call(dispatcher_, "kill_process_by_pid",
                 {{"pid", child.pid()}, {"start_time", record["start_time"]}}),
            resolved("true"));
  const int status = child.wait_for_exit(std::chrono::seconds(10));
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Signallers, KillCommandTest, ::testing::Values(kPidfd, kKill), kind_name);

// Another user's process: the refusal is reported, not taken for success.
class UnprivilegedSignalTest : public ::testing::TestWithParam<SignallerKind> {};

TEST_P(UnprivilegedSignalTest, RootsProcessIsNotOursToSignal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  ChildProcess sleeper({"sleep", "60"});
  Signaller& signaller = GetParam().make();
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // As nobody: open the root-owned sleep and try to end it.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    auto handle = signaller.open(static_cast<Pid>(sleeper.pid()));
    if (!handle) ::_exit(101);
    const auto error = (*handle)->send(Signal::terminate);
    ::_exit(error ? error->code : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), EPERM);
  EXPECT_TRUE(is_running(sleeper));
}

INSTANTIATE_TEST_SUITE_P(Signallers, UnprivilegedSignalTest, ::testing::Values(kPidfd, kKill),
                         kind_name);

TEST(UnprivilegedKillCommandTest, RejectsWithTheReasonAndTheProcessLives) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
  ChildProcess sleeper({"sleep", "60"});
  const auto [output, status] =
      run_program("/usr/bin/setpriv",
                  {"--reuid=nobody", "--regid=nogroup", "--clear-groups", TIDEWATCH_INVOKE_PATH,
                   "kill_process_by_pid", "{\"pid\": " + std::to_string(sleeper.pid()) + "}"});
  EXPECT_EQ(output, "reject \"" + failed(sleeper.pid(), "Operation not permitted") + "\"\n");
  EXPECT_TRUE(is_running(sleeper));
}

// Pid reuse made certain: inside a PID namespace of its own, the test sets
// the namespace's last handed-out pid so that the next child takes the pid
// of one that has just ended. Runs only when started by the test below.
class PidReuseTest : public ::testing::TestWithParam<SignallerKind> {
 protected:
  void SetUp() override {
    if (std::getenv(kInNamespaceVariable) == nullptr) {
      GTEST_SKIP() << "runs inside a PID namespace of its own, started by "
                      "PidNamespaceTest.ReuseOfAnEndedChildsPid";
    }
  }

  // Starts `argv` on `pid`, which must be free.
  static std::unique_ptr<ChildProcess> start_on(pid_t pid, const std::vector<std::string>& argv) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1 << std::flush;
    auto child = std::make_unique<ChildProcess>(argv);
    if (child->pid() != pid) {
      throw std::runtime_error("the child took pid " + std::to_string(child->pid()) +
                               " instead of " + std::to_string(pid));
    }
    return child;
  }

  // Threads take pids too: the pool is started before any pid is placed.
  asio::thread_pool pool_{2};
  Platform platform_{system_process_table(), system_program_runner(), GetParam().make(),
                     system_socket_table()};
  Dispatcher dispatcher_{pool_, platform_};
};

TEST_P(PidReuseTest, KillWithTheEndedChildsStartTimeLeavesTheNewcomerAlive) {
  auto first = std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "60"});
  const pid_t pid = first->pid();
  const StartTime first_start = start_time_of(*first);
  first.reset();  // killed and reaped: its pid is free again
  // Ticks of the clock that start times count: the newcomer must start in a
  // later one, or the two would share a start time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto newcomer = start_on(pid, {"sleep", "60"});
  ASSERT_NE(start_time_of(*newcomer), first_start);
  EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", {{"pid", pid}, {"start_time", first_start}}),
            rejected_with(failed(pid, "it has ended and its PID now belongs to another process")));
  EXPECT_TRUE(is_running(*newcomer));
}

TEST_P(PidReuseTest, KillGoesOnlyToTheProcessThatGotTerm) {
  auto first = std::make_unique<ChildProcess>(std::vector<std::string>{"sleep", "60"});
  const pid_t pid = first->pid();
  // A clock tick or more, so that the newcomer's start time differs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::promise<Answer> answered;
  auto answer = answered.get_future();
  dispatcher_.dispatch("kill_process_by_pid", {{"pid", pid}},
                       Reply([&answered](Outcome outcome, std::string json) {
                         answered.set_value({outcome, std::move(json)});
                       }));
  // sleep ends on SIGTERM; within the second before the SIGKILL, its pid
  // goes to a newcomer that must not receive that SIGKILL.
  const int status = first->wait_for_exit(std::chrono::seconds(30));
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  ASSERT_EQ(WTERMSIG(status), SIGTERM);
  auto newcomer = start_on(pid, {"sleep", "60"});
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the newcomer came too late to be in the way of the SIGKILL";
  EXPECT_EQ(answer.get(), resolved("true"));
  EXPECT_TRUE(is_running(*newcomer));
}

INSTANTIATE_TEST_SUITE_P(Signallers, PidReuseTest, ::testing::Values(kPidfd, kKill), kind_name);

TEST(PidNamespaceTest, ReuseOfAnEndedChildsPid) {
  if (std::getenv(kInNamespaceVariable) != nullptr) GTEST_SKIP() << "already inside";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace and ns_last_pid";
  const NamespacedRun run = run_self_in_namespaces(
      {"--pid", "--fork", "--mount-proc"}, "Signallers/PidReuseTest.*", kInNamespaceVariable);
  if (run.refused) GTEST_SKIP() << *run.refused;
  expect_all_passed(run);
}

}  // namespace
}  // namespace tidewatch::testing
