// The process commands against real child processes and the real /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "page_call/dispatcher.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

class ProcessCommandsTest : public ::testing::Test {
 protected:
  // Declared before dispatcher_, which is built on it, so the pool is constructed first and
  // destroyed last.
  asio::thread_pool pool_{4};
  Dispatcher dispatcher_{pool_, system_platform()};
};

// The double braces build a JSON object, so a child with pid 4242 gives {"pid":4242}, the argument
// shape the pid commands take.
nlohmann::json pid_of(const ChildProcess& child) { return {{"pid", child.pid()}}; }

TEST_F(ProcessCommandsTest, QueriesSeeARunningChildWithItsArguments) {
  ChildProcess child({"sleep", "30"});
  // The answers are compared as JSON text, so the expected value is the string true without quotes
  // around it. The child sleeps for 30 seconds to still be there for both queries.
  EXPECT_EQ(call(dispatcher_, "check_process_exists", pid_of(child)), resolved("true"));
  EXPECT_EQ(call(dispatcher_, "get_process_details", pid_of(child)),
            resolved(R"(["sleep","sleep 30"])"));

  // "b c" is one argument; the joined command line cannot tell.
  // The script's second command keeps sh from replacing itself with sleep.
  ChildProcess spaced({"sh", "-c", "sleep 30; exit", "a", "b c", "d"});
  EXPECT_EQ(call(dispatcher_, "get_process_details", pid_of(spaced)),
            resolved(R"(["sh","sh -c sleep 30; exit a b c d"])"));
}

TEST_F(ProcessCommandsTest, LongNamesAreNotCutAtFifteenBytes) {
  // The kernel keeps "process_command" for this test's own executable.
  const auto answer = call(dispatcher_, "get_process_details", {{"pid", ::getpid()}});
  ASSERT_EQ(answer.outcome, Outcome::resolved);
  // The full name has 21 bytes and the kernel's copy holds the first 15, so the command needs
  // another source to answer it. The test executable must keep this name, here and in the chain
  // test below.
  EXPECT_EQ(nlohmann::json::parse(answer.json)[0], "process_commands_test");
}

TEST_F(ProcessCommandsTest, EndedChildIsNoLongerListed) {
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{"true"});
  // Taken while the object still exists, because the pid is needed for three calls after the child
  // object has been destroyed.
  const nlohmann::json arguments = pid_of(*child);
  ASSERT_NE(child->wait_for_exit(std::chrono::seconds(10)), -1);
  child.reset();
  EXPECT_EQ(call(dispatcher_, "check_process_exists", arguments), resolved("false"));
  EXPECT_EQ(call(dispatcher_, "get_process_details", arguments), resolved("null"));
  // The two queries answer an absent process with false and null, but the kill is rejected, with
  // the pid in its message.
  EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", arguments),
            rejected_with("Failed to kill process with PID: " +
                          std::to_string(arguments["pid"].get<int>())));
}

TEST_F(ProcessCommandsTest, ChildThatHonoursTermEndsWithoutKill) {
  auto child = start_shell_child("exit 7");
  EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", pid_of(*child)), resolved("true"));
  const int status = child->wait_for_exit(std::chrono::seconds(10));
  // The raw wait status must be decoded before use: WEXITSTATUS has a meaning only when WIFEXITED
  // holds, and a child ended by a signal would stop the test here.
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 7);  // its own TERM handler ran; no SIGKILL cut it short
}

TEST_F(ProcessCommandsTest, ChildThatIgnoresTermIsKilled) {
  auto child = start_shell_child("");
  // The answer is true here as well as for the child that exits by itself; the two endings differ
  // only in the wait status checked below.
  EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", pid_of(*child)), resolved("true"));
  const int status = child->wait_for_exit(std::chrono::seconds(10));
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// To kill(2), pid 0 means the caller's whole process group, and 4294967295 becomes -1 as a signed
// 32-bit pid, which means every process the caller may signal. Both must be refused before a
// signal goes out, and the recording signaller shows whether one did.
TEST_F(ProcessCommandsTest, GroupPidsAreRefusedBeforeTheProcessTableIsAsked) {
  RecordingSignaller signaller;
  Platform platform{system_process_table(), system_program_runner(), signaller,
                    system_socket_table()};
  Dispatcher dispatcher(pool_, platform);
  // Held as unsigned 64-bit values so that the expected message shows 4294967295 and not -1.
  for (const std::uint64_t pid : {0ULL, 4294967295ULL}) {
    EXPECT_EQ(call(dispatcher, "kill_process_by_pid", {{"pid", pid}}),
              rejected_with("Failed to kill process with PID: " + std::to_string(pid)));
  }
  EXPECT_TRUE(signaller.sent().empty());
}

TEST_F(ProcessCommandsTest, SlowKillDoesNotHoldBackAPortListSentAfterIt) {
  // A canned port list, so the only slow thing in play is the termination.
  FakeRunner runner;
  runner.output = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
  Platform platform{system_process_table(), runner, system_signaller(), system_socket_table()};
  Dispatcher dispatcher(pool_, platform);
  // This child ignores TERM, so its termination has to wait before it can go on to SIGKILL. That
  // wait is the time in which the port list must overtake it.
  auto child = start_shell_child("");
  std::atomic<bool> kill_answered{false};
  std::promise<void> killed;
  // The reply captures locals by reference and may run on another thread. The flag is set before
  // the promise, so whoever sees the promise fulfilled also sees the flag.
  dispatcher.dispatch("kill_process_by_pid", pid_of(*child), Reply([&](Outcome, std::string) {
                        kill_answered = true;
                        killed.set_value();
                      }));
  EXPECT_EQ(call(dispatcher, "get_port_info"), resolved("[]"));
  // The port list came back while the termination was still in its wait.
  EXPECT_FALSE(kill_answered);
  // The test may not return earlier: the pending reply still refers to kill_answered and killed,
  // and the command to the local dispatcher and platform.
  killed.get_future().wait();
}

TEST_F(ProcessCommandsTest, ChainRunsFromTheProcessUpToPidOne) {
  // sh stays as the parent: its `wait` keeps it from replacing itself.
  ChildProcess shell({"sh", "-c", "sleep 30 & wait"});
  Pid sleeper = 0;
  for (int i = 0; i < 500 && sleeper == 0; ++i) {
    // The kernel lists children per thread; the shell has a single thread, whose id equals its
    // pid, so the pid appears twice in the path. An empty list leaves sleeper at 0 and the loop
    // tries again, for at most 500 times 10 ms, about 5 seconds.
    std::ifstream children("/proc/" + std::to_string(shell.pid()) + "/task/" +
                           std::to_string(shell.pid()) + "/children");
    children >> sleeper;
    if (sleeper == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(sleeper, 0U) << "sh never started sleep";
  // The child is listed from its fork on, still named sh until it has run sleep.
  std::string name;
  for (int i = 0; i < 500 && name != "sleep"; ++i) {
    std::ifstream comm("/proc/" + std::to_string(sleeper) + "/comm");
    std::getline(comm, name);
    if (name != "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(name, "sleep") << "sh's child never became sleep";

  const Answer answer = call(dispatcher_, "get_process_chain", {{"pid", sleeper}});
  ASSERT_EQ(answer.outcome, Outcome::resolved) << answer.json;
  const auto chain = nlohmann::json::parse(answer.json);
  // At least sleep, sh, this test and pid 1. What lies between the test and pid 1 depends on how
  // the test was started, so only the first three entries and the last are checked.
  ASSERT_GE(chain.size(), 4U) << answer.json;
  EXPECT_EQ(chain[0], (nlohmann::json{{"pid", sleeper}, {"name", "sleep"}}));
  EXPECT_EQ(chain[1], (nlohmann::json{{"pid", shell.pid()}, {"name", "sh"}}));
  EXPECT_EQ(chain[2], (nlohmann::json{{"pid", ::getpid()}, {"name", "process_commands_test"}}));
  EXPECT_EQ(chain.back()["pid"], 1) << answer.json;

  ChildProcess ended({"true"});
  ASSERT_NE(ended.wait_for_exit(std::chrono::seconds(10)), -1);
  EXPECT_EQ(call(dispatcher_, "get_process_chain", {{"pid", ended.pid()}}), resolved("null"));
  // A pid given as a JSON string is refused for its type, even though its digits would form a
  // valid number.
  EXPECT_EQ(call(dispatcher_, "get_process_chain", {{"pid", "1"}}),
            rejected_with("invalid args `pid` for command `get_process_chain`: invalid type: "
                          "string \"1\", expected u32"));
}

}  // namespace
}  // namespace tidewatch::testing
