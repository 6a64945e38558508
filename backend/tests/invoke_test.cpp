// tidewatch-invoke, run as scripts run it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace {

// exit_code stays -1 when the command did not exit on its own, so it can never equal an expected
// code.
struct Result {
  int exit_code = -1;
  std::string output;  // standard output, then standard error
};

// popen hands the command to a shell, so each argument goes in single quotes, where nothing is
// special but the quote itself. That one closes the text, adds an escaped quote and opens it
// again: a'b becomes 'a'\''b'. An empty argument becomes '' and still counts as one.
std::string quote(const std::string& argument) {
  std::string quoted = "'";
  for (const char c : argument) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

Result invoke(const std::vector<std::string>& arguments, bool with_stderr = false) {
  std::string command = TIDEWATCH_INVOKE_PATH;
  for (const std::string& argument : arguments) command += " " + quote(argument);
  if (with_stderr) command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  Result result;
  std::array<char, 4096> buffer;
  // Reads to the end before pclose, so a long answer cannot block the command on a full pipe;
  // fread gives 0 at the end and stops the loop.
  while (const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
    result.output.append(buffer.data(), count);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(InvokeTest, PrintsOneAnswerLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  // A rejected command still exits with 0: the answer line alone says whether it was resolved or
  // rejected. Command names are case-sensitive.
  const std::vector<Case> cases{
      {{"nope"}, "reject \"command nope not found\"\n"},
      {{"Get_Port_Info"}, "reject \"command Get_Port_Info not found\"\n"},
      {{""}, "reject \"command  not found\"\n"},
      {{"kill_process_by_pid"},
       "reject \"invalid args `pid` for command `kill_process_by_pid`: command kill_process_by_pid "
       "missing "
       "required key pid\"\n"},
      {{"check_process_exists", R"({"pid": "1"})"},
       "reject \"invalid args `pid` for command `check_process_exists`: invalid type: string "
       "\\\"1\\\", expected "
       "u32\"\n"},
      {{"check_process_exists", R"({"pid": 1})"}, "resolve true\n"},
      {{"get_process_details", R"({"pid": 4294967295})"}, "resolve null\n"},
      {{"kill_process_by_pid", R"({"pid": 0})"}, "reject \"Failed to kill process with PID: 0\"\n"},
  };
  for (const Case& c : cases) {
    const Result result = invoke(c.arguments);
    EXPECT_EQ(result.exit_code, 0) << c.arguments[0];
    EXPECT_EQ(result.output, c.line) << c.arguments[0];
  }
}

TEST(InvokeTest, PortListIsOneJsonArrayLine) {
  const Result result = invoke({"get_port_info", R"({"pid": 5})"});
  EXPECT_EQ(result.exit_code, 0);
  ASSERT_TRUE(result.output.starts_with("resolve [")) << result.output;
  // The first newline is also the last byte, so the whole list is on one line.
  EXPECT_EQ(result.output.find('\n'), result.output.size() - 1);
}

TEST(InvokeTest, UsageErrorsExitTwo) {
  // In turn: no command, one argument too many, and arguments that are not JSON because the key
  // has no quotes.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"get_port_info", "{}", "extra"}, {"check_process_exists", "{pid: 1}"}}) {
    const Result result = invoke(arguments, /*with_stderr=*/true);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.output.find("usage: tidewatch-invoke COMMAND [ARGS-JSON]"), std::string::npos)
        << result.output;
  }
}

}  // namespace
