/*
 * Runs real programs through the system program runner and checks what comes back: the output
 * text, the raw wait status, or the system error when a program could not be started. Each test
 * goes through one helper that joins the output pieces, so whole texts are compared however the
 * output was cut.
 */
#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

struct RunResult {
  Expected<int, SystemError> status;
  std::string output;
};

RunResult run(const std::string& program, const std::vector<std::string>& arguments) {
  std::string output;
  auto status = system_program_runner().run(program, arguments,
                                            [&](std::string_view piece) { output += piece; });
  return {std::move(status), std::move(output)};
}

TEST(ProgramRunnerTest, CapturesStandardOutputAndDropsStandardError) {
  const RunResult result = run("sh", {"-c", "echo out; echo err >&2; echo more"});
  ASSERT_TRUE(result.status.has_value());
  EXPECT_EQ(result.output, "out\nmore\n");
}

TEST(ProgramRunnerTest, ReportsExitStatusWithoutFailing) {
  const RunResult result = run("sh", {"-c", "echo partial; exit 3"});
  // The run counts as a success although the program failed. The value is a wait status, not the
  // exit code itself, hence WEXITSTATUS.
  ASSERT_TRUE(result.status.has_value());
  EXPECT_EQ(WEXITSTATUS(*result.status), 3);
  EXPECT_EQ(result.output, "partial\n");
}

TEST(ProgramRunnerTest, StandardInputIsTheNullDevice) {
  // cat would wait forever on an inherited terminal or pipe.
  const RunResult result = run("cat", {});
  ASSERT_TRUE(result.status.has_value());
  EXPECT_EQ(result.output, "");
}

TEST(ProgramRunnerTest, ArgumentsArePassedAsTheyAre) {
  // printf repeats its format for each argument, so the empty last one still adds a bar. A shell
  // in between would have split or expanded some of them.
  const RunResult result = run("printf", {"%s|", "a b", "$HOME", "*", ""});
  ASSERT_TRUE(result.status.has_value());
  EXPECT_EQ(result.output, "a b|$HOME|*||");
}

TEST(ProgramRunnerTest, StartFailuresAreSystemErrors) {
  const RunResult missing = run("tidewatch-no-such-program", {});
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_EQ(missing.status.error().describe(), "No such file or directory (os error 2)");

  const RunResult not_executable = run(fixture_path("lsof-output.txt"), {});
  ASSERT_FALSE(not_executable.status.has_value());
  EXPECT_EQ(not_executable.status.error().code, EACCES);
}

}  // namespace
}  // namespace tidewatch::testing
