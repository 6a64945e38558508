/*
 * Checks how the pid and start_time arguments are decoded from a command's JSON, giving either a
 * value or an error text. Each case holds one or the other in a variant, and the alternative it
 * holds decides which outcome the test demands. For an error it holds only the part after the
 * colon; the test puts the fixed beginning, with the key and the command, in front. The two keys
 * differ in one main rule: pid is required, while start_time may be left out.
 */
#include "commands/pid_argument.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace tidewatch {
namespace {

struct PidCase {
  const char* arguments;                    // JSON text; "" for no argument object at all
  std::variant<Pid, std::string> expected;  // the pid, or the description after the colon
};

class PidArgumentTest : public ::testing::TestWithParam<PidCase> {};

TEST_P(PidArgumentTest, DecodesOrDescribesTheMismatch) {
  const PidCase& c = GetParam();
  // An empty text is not valid JSON and would make parse throw, so it stands for a null value, as
  // when a command comes with no arguments.
  const nlohmann::json arguments =
      *c.arguments ? nlohmann::json::parse(c.arguments) : nlohmann::json();
  const auto pid = decode_pid_argument(arguments, "kill_process_by_pid");
  if (std::holds_alternative<Pid>(c.expected)) {
    // Stops here on an error, since the next line reads the value.
    ASSERT_TRUE(pid.has_value()) << pid.error();
    EXPECT_EQ(*pid, std::get<Pid>(c.expected));
  } else {
    ASSERT_FALSE(pid.has_value()) << c.arguments;
    EXPECT_EQ(pid.error(), "invalid args `pid` for command `kill_process_by_pid`: " +
                               std::get<std::string>(c.expected));
  }
}

// Whole numbers from 0 to 4294967295 are accepted. An integer outside that range is an invalid
// value, anything else an invalid type, and 42.0 is refused because it is written as floating
// point. Keys are case-sensitive and other members are ignored. Arguments that are no object, such
// as [42], count as a missing key and not as a wrong type.
INSTANTIATE_TEST_SUITE_P(
    Arguments, PidArgumentTest,
    ::testing::Values(
        PidCase{R"({"pid": 42})", Pid{42}}, PidCase{R"({"pid": 0})", Pid{0}},
        PidCase{R"({"pid": 4294967295})", Pid{4294967295U}},
        PidCase{R"({"pid": 7, "signal": "KILL", "extra": [1]})", Pid{7}},
        PidCase{"", std::string("command kill_process_by_pid missing required key pid")},
        PidCase{"{}", std::string("command kill_process_by_pid missing required key pid")},
        PidCase{R"({"PID": 42})",
                std::string("command kill_process_by_pid missing required key pid")},
        PidCase{"[42]", std::string("command kill_process_by_pid missing required key pid")},
        PidCase{"42", std::string("command kill_process_by_pid missing required key pid")},
        PidCase{R"({"pid": "42"})", std::string("invalid type: string \"42\", expected u32")},
        PidCase{R"({"pid": "a\"b\n"})",
                std::string("invalid type: string \"a\\\"b\\n\", expected u32")},
        PidCase{R"({"pid": true})", std::string("invalid type: boolean `true`, expected u32")},
        PidCase{R"({"pid": false})", std::string("invalid type: boolean `false`, expected u32")},
        PidCase{R"({"pid": null})", std::string("invalid type: null, expected u32")},
        PidCase{R"({"pid": [1]})", std::string("invalid type: sequence, expected u32")},
        PidCase{R"({"pid": {"value": 1}})", std::string("invalid type: map, expected u32")},
        PidCase{R"({"pid": 1.5})", std::string("invalid type: floating point `1.5`, expected u32")},
        PidCase{R"({"pid": 42.0})",
                std::string("invalid type: floating point `42.0`, expected u32")},
        PidCase{
            R"({"pid": 1e20})",
            std::string("invalid type: floating point `100000000000000000000.0`, expected u32")},
        PidCase{R"({"pid": -1})", std::string("invalid value: integer `-1`, expected u32")},
        PidCase{R"({"pid": 4294967296})",
                std::string("invalid value: integer `4294967296`, expected u32")},
        PidCase{R"({"pid": 18446744073709551615})",
                std::string("invalid value: integer `18446744073709551615`, expected u32")}));

// A missing key, a null and arguments that are no object all mean no start time, which is a
// success. An empty string is a value of its own and not the same as none. The cases without a pid
// show that this decoder does not ask for one.
TEST(StartTimeArgumentTest, IsAStringOrNone) {
  struct Case {
    const char* arguments;
    // The optional inside the variant is needed because "no start time" is an expected value and
    // not an error.
    std::variant<std::optional<StartTime>, std::string> expected;  // or the description
  };
  const std::vector<Case> cases{
      {R"({"pid": 7, "start_time": "8812"})", std::optional<StartTime>("8812")},
      {R"({"pid": 7, "start_time": ""})", std::optional<StartTime>("")},
      {R"({"pid": 7})", std::optional<StartTime>()},
      {R"({"pid": 7, "start_time": null})", std::optional<StartTime>()},
      {R"({"pid": 7, "START_TIME": 5})", std::optional<StartTime>()},
      {"[7]", std::optional<StartTime>()},
      {R"({"start_time": 8812})", std::string("invalid type: integer `8812`, expected a string")},
      {R"({"start_time": -3})", std::string("invalid type: integer `-3`, expected a string")},
      {R"({"start_time": 0.5})",
       std::string("invalid type: floating point `0.5`, expected a string")},
      {R"({"start_time": false})", std::string("invalid type: boolean `false`, expected a string")},
      {R"({"start_time": ["8812"]})", std::string("invalid type: sequence, expected a string")},
      {R"({"start_time": {}})", std::string("invalid type: map, expected a string")},
  };
  for (const Case& c : cases) {
    const auto start_time =
        decode_start_time_argument(nlohmann::json::parse(c.arguments), "kill_process_by_pid");
    if (std::holds_alternative<std::optional<StartTime>>(c.expected)) {
      ASSERT_TRUE(start_time.has_value()) << start_time.error();
      // The star removes only the success layer; what is compared is still optional, so none must
      // equal none.
      EXPECT_EQ(*start_time, std::get<std::optional<StartTime>>(c.expected)) << c.arguments;
    } else {
      ASSERT_FALSE(start_time.has_value()) << c.arguments;
      EXPECT_EQ(start_time.error(),
                "invalid args `start_time` for command `kill_process_by_pid`: " +
                    std::get<std::string>(c.expected));
    }
  }
}

}  // namespace
}  // namespace tidewatch
