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
  const nlohmann::json arguments =
      *c.arguments ? nlohmann::json::parse(c.arguments) : nlohmann::json();
  const auto pid = decode_pid_argument(arguments, "kill_process_by_pid");
  if (std::holds_alternative<Pid>(c.expected)) {
    ASSERT_TRUE(pid.has_value()) << pid.error();
    EXPECT_EQ(*pid, std::get<Pid>(c.expected));
  } else {
    ASSERT_FALSE(pid.has_value()) << c.arguments;
    EXPECT_EQ(pid.error(), "invalid args `pid` for command `kill_process_by_pid`: " +
                               std::get<std::string>(c.expected));
  }
}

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

}  // namespace
}  // namespace tidewatch
