/*
 * Runs real programs, mostly short sh scripts, through the program runner and checks what comes
 * back. A run ends either in an exit, with its status and first error line, or in a failure with a
 * kind; standard output arrives separately, piece by piece through a callback, so it can be looked
 * at in both cases. The limit tests let each script write its pids to a file, which the test reads
 * to learn when the processes exist and, after the run, whether they are gone. The stop signal is
 * also tested by itself, without a program.
 */
#include "platform/program_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

// Keeps the output beside the status rather than inside it, so a test can check what was printed
// even when the run failed.
struct RunResult {
  Expected<ProgramExit, RunFailure> status;
  std::string output;
};

RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const RunLimits& limits = {}) {
  std::string output;
  // The callback appends to a local by reference, so the pieces are joined in the order they
  // arrive and the text is moved out only after the run has returned.
  auto status = system_program_runner().run(
      program, arguments, [&](std::string_view piece) { output += piece; }, limits);
  return {std::move(status), std::move(output)};
}

TEST(ProgramRunnerTest, CapturesStandardOutputAndTheFirstLineOfStandardError) {
  const RunResult result =
      run("sh", {"-c", "echo out; printf 'err one\\nerr two\\n' >&2; echo more"});
  ASSERT_TRUE(result.status.has_value());
  EXPECT_EQ(result.output, "out\nmore\n");
  EXPECT_EQ(result.status->first_error_line, "err one");

  // One line of 100000 bytes with no newline: the error line is cut at kMaxErrorLine, and the
  // program still runs to its end although far more was written than is kept.
  const RunResult long_line = run("sh", {"-c", "head -c 100000 /dev/zero | tr '\\0' x >&2"});
  ASSERT_TRUE(long_line.status.has_value());
  EXPECT_EQ(long_line.status->first_error_line, std::string(ProgramRunner::kMaxErrorLine, 'x'));
}

TEST(ProgramRunnerTest, ReportsExitStatusWithoutFailing) {
  const RunResult result = run("sh", {"-c", "echo partial; exit 3"});
  ASSERT_TRUE(result.status.has_value());
  // A non-zero exit is a result and not a failure, so the status has a value and the caller must
  // look at exit_status. The signal stays empty because the shell exited by itself.
  EXPECT_EQ(result.status->exit_status, 3);
  EXPECT_EQ(result.status->signal, std::nullopt);
  EXPECT_EQ(result.output, "partial\n");
}

TEST(ProgramRunnerTest, StandardInputIsTheNullDevice) {
  // cat would wait forever on an inherited terminal or pipe.
  const RunResult result = run("cat", {});
  ASSERT_TRUE(result.status.has_value());
  EXPECT_EQ(result.output, "");
}

TEST(ProgramRunnerTest, ArgumentsArePassedAsTheyAre) {
  // printf repeats its format for each argument, so every argument ends in a bar. A shell in
  // between would have split "a b", expanded $HOME and * and dropped nothing visible for the empty
  // one, which shows up here as the last, lone bar.
  const RunResult result = run("printf", {"%s|", "a b", "$HOME", "*", ""});
  ASSERT_TRUE(result.status.has_value());
  EXPECT_EQ(result.output, "a b|$HOME|*||");
}

TEST(ProgramRunnerTest, StartFailuresAreSystemErrors) {
  const RunResult missing = run("tidewatch-no-such-program", {});
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().kind, RunFailure::Kind::system_error);
  EXPECT_EQ(missing.status.error().system.describe(), "No such file or directory (os error 2)");

  // The fixture is an ordinary text file that exists but may not be executed, so the start fails
  // with EACCES where the missing program gave ENOENT.
  const RunResult not_executable = run(fixture_path("lsof-output.txt"), {});
  ASSERT_FALSE(not_executable.status.has_value());
  EXPECT_EQ(not_executable.status.error().system.code, EACCES);
}

TEST(ProgramRunnerTest, BareNamesAreLookedUpInTheRunnersDirectoriesNeverOnPath) {
  // Puts a directory with an lsof on PATH for this test. The first run must still end in ENOENT,
  // since its only search directory does not exist; the second finds the same lsof because its
  // directory is listed, after one that is missing and passed over.
  const PathPrefix path(fixture_path("fake-lsof"));
  const ScopedEnvironment environment{{"FAKE_LSOF_STDERR", "the stand-in ran"}};
  const auto on_path_only =
      program_runner_searching({"/nonexistent"})->run("lsof", {}, [](std::string_view) {}, {});
  ASSERT_FALSE(on_path_only.has_value());
  EXPECT_EQ(on_path_only.error().system.code, ENOENT);

  const auto found = program_runner_searching({"/nonexistent", fixture_path("fake-lsof")})
                         ->run("lsof", {}, [](std::string_view) {}, {});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first_error_line, "the stand-in ran");
}

// The pids a shell child wrote to `file`: its own and those of its children.
std::vector<pid_t> read_pids(const std::string& file) {
  std::vector<pid_t> pids;
  // Polls for up to 1000 times 10 ms, about 10 seconds, since the script may not have written yet.
  // An empty result means that nothing came in that time.
  for (int i = 0; i < 1000 && pids.empty(); ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    while (in >> pid) pids.push_back(pid);
    if (pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pids;
}

RunLimits limits_with(std::optional<std::chrono::milliseconds> time_limit,
                      std::optional<std::size_t> output_limit, const StopSignal* stop) {
  // Sets all three fields, so an empty argument also replaces whatever default RunLimits has for
  // that limit.
  RunLimits limits;
  limits.time_limit = time_limit;
  limits.output_limit = output_limit;
  limits.stop = stop;
  return limits;
}

std::string temporary_path(const std::string& name) {
  // The test's own pid in the name keeps test processes that run at the same time from sharing a
  // file.
  return ::testing::TempDir() + "tidewatch-" + name + "-" + std::to_string(::getpid());
}

TEST(ProgramRunnerTest, LimitsEndTheProgramAndWhatItStarted) {
  struct Case {
    const char* name;
    std::string script;  // gets the pid file as $1
    RunLimits limits;
    RunFailure::Kind kind;
  };
  // Only the last case uses this signal. It stays requested from then on, which the check after
  // the loop relies on.
  StopSignal stop;
  // In each script $$ is the shell's pid and $! that of the sleep it put in the background, so the
  // file holds the program first and its child second. The sleep is far longer than the test and
  // ends in time only if it is killed.
  const std::vector<Case> cases{
      {"time", "sleep 100000 & echo $$ $! > \"$1\"; wait",
       limits_with(std::chrono::milliseconds(300), std::nullopt, nullptr),
       RunFailure::Kind::timed_out},
      // Its pipes closed, the program gives poll no event; the limit still holds.
      {"closed pipes", "exec >&- 2>&-; sleep 100000 & echo $$ $! > \"$1\"; wait",
       limits_with(std::chrono::milliseconds(300), std::nullopt, nullptr),
       RunFailure::Kind::timed_out},
      {"output", "sleep 100000 & echo $$ $! > \"$1\"; yes flood",
       limits_with(std::nullopt, 1024 * 1024, nullptr), RunFailure::Kind::output_too_large},
      {"stop", "sleep 100000 & echo $$ $! > \"$1\"; wait",
       limits_with(std::nullopt, std::nullopt, &stop), RunFailure::Kind::stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same path, so the file is removed first; otherwise read_pids would
    // return the previous case's pids at once.
    const std::string pid_file = temporary_path("pids");
    ::unlink(pid_file.c_str());
    std::thread stopper;
    if (c.limits.stop != nullptr) {
      // Waits for the pid file before it requests the stop, so the stop meets a program that has
      // already started its child.
      stopper = std::thread([&] {
        read_pids(pid_file);
        stop.request();
      });
    }
    std::size_t received = 0;
    // After the script, the first argument to sh -c becomes $0 and the next one $1, hence the
    // extra "sh" before the pid file.
    const auto result = system_program_runner().run(
        "sh", {"-c", c.script, "sh", pid_file},
        [&](std::string_view piece) { received += piece.size(); }, c.limits);
    // Joined before the first assertion that can leave the test, because destroying a joinable
    // thread ends the whole process.
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    if (c.limits.output_limit) {
      EXPECT_LE(received, *c.limits.output_limit);
    }
    const std::vector<pid_t> pids = read_pids(pid_file);
    ASSERT_EQ(pids.size(), 2U);
    // The shell was reaped by the run, so its pid no longer exists at all;
    // its child was killed with it.
    EXPECT_FALSE(process_runs(pids[0]));
    // A child that had exited but was not yet reaped would be returned here by its pid; one
    // already reaped gives -1.
    EXPECT_NE(::waitpid(pids[0], nullptr, WNOHANG), pids[0]);
    // The sleep is the shell's child, not this process's, so it cannot be waited for here and is
    // polled for up to about 5 seconds.
    for (int i = 0; i < 500 && process_runs(pids[1]); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(process_runs(pids[1])) << "the program's child " << pids[1] << " survived";
    ::unlink(pid_file.c_str());
  }
  // Once stopped, a signal stays stopped: nothing more is started.
  const RunResult after =
      run("sh", {"-c", "echo started"}, limits_with(std::nullopt, std::nullopt, &stop));
  ASSERT_FALSE(after.status.has_value());
  EXPECT_EQ(after.status.error().kind, RunFailure::Kind::stopped);
  EXPECT_EQ(after.output, "");
}

TEST(ProgramRunnerTest, ChildStartsWithNoBlockedOrIgnoredSignals) {
  // Command workers block every signal and GUI toolkits often ignore
  // SIGPIPE; a child that inherited either would outlive a closed pipe or
  // a user's SIGTERM.
  std::thread worker([] {
    // The signal mask belongs to the thread, so blocking everything in a worker leaves the main
    // thread's mask alone. The disposition of SIGPIPE belongs to the whole process and is
    // therefore put back after the run.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignore, &previous);
    // cat prints its own status file, so the masks read below are those the child really started
    // with.
    const RunResult result = run("cat", {"/proc/self/status"});
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(result.status.has_value());
    std::istringstream lines(result.output);
    std::string line;
    std::map<std::string, unsigned long long> masks;
    while (std::getline(lines, line)) {
      for (const char* key : {"SigBlk", "SigIgn"}) {
        if (line.starts_with(std::string(key) + ":"))
          masks[key] = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
      }
    }
    EXPECT_EQ(masks.at("SigBlk"), 0U);
    // The masks are hexadecimal with signal n at bit n-1; SIGPIPE is 13 on Linux, so its bit is
    // 0x1000. Only that bit is checked here, while the blocked mask must be zero as a whole.
    EXPECT_EQ(masks.at("SigIgn") & (1ULL << (SIGPIPE - 1)), 0U);
  });
  worker.join();
}

TEST(StopSignalTest, EndsAWaitEarlyOnlyWhenRequested) {
  StopSignal stop;
  EXPECT_FALSE(stop.requested());
  EXPECT_FALSE(stop.wait_for(std::chrono::milliseconds(20)));
  std::thread requester([&] { stop.request(); });
  // The hour is only an upper bound. The result is true whether the request comes before the wait
  // begins or during it, so the test does not depend on which thread is faster.
  EXPECT_TRUE(stop.wait_for(std::chrono::hours(1)));
  requester.join();
  stop.request();  // a second request changes nothing
  EXPECT_TRUE(stop.requested());
  // With a wait of no length the answer is still true, so a request already made counts before the
  // timeout does.
  EXPECT_TRUE(stop.wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace tidewatch::testing
