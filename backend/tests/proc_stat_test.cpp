#include "platform/linux/proc_stat.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewatch {
namespace {

// A /proc/PID/stat line for a process named `name` in `state` with
// `threads` threads that started `start` ticks after boot.
std::string stat_line(const std::string& name, char state, int threads, const std::string& start) {
  return "4242 (" + name + ") " + state + " 1 4242 4242 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 " +
         std::to_string(threads) + " 0 " + start +
         " 9437184 256 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ProcStatTest, ReadsStartTimeAndWhetherTheProcessHasEnded) {
  struct Case {
    std::string stat;
    std::optional<ProcessStatus> expected;
  };
  const std::vector<Case> cases{
      {stat_line("sleep", 'S', 1, "881234"), ProcessStatus{"881234", false, 1}},
      {stat_line("busy", 'R', 8, "7"), ProcessStatus{"7", false, 1}},
      // The name may hold spaces and parentheses, even ") Z 1".
      {stat_line("a) Z 1 (b", 'S', 1, "55"), ProcessStatus{"55", false, 1}},
      {stat_line("gone", 'Z', 1, "55"), ProcessStatus{"55", true, 1}},
      {stat_line("gone", 'X', 1, "55"), ProcessStatus{"55", true, 1}},
      // Its main thread has exited, the other thread still runs.
      {stat_line("half", 'Z', 2, "55"), ProcessStatus{"55", false, 1}},
      {"", std::nullopt},
      {"4242 (cut) S 1 4242", std::nullopt},
      {"4242 no parentheses S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", std::nullopt},
      {stat_line("odd", 'S', 1, "12x"), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto status = parse_proc_stat(c.stat);
    ASSERT_EQ(status.has_value(), c.expected.has_value()) << c.stat;
    if (status) {
      EXPECT_EQ(status->start_time, c.expected->start_time) << c.stat;
      EXPECT_EQ(status->ended, c.expected->ended) << c.stat;
      EXPECT_EQ(status->parent, c.expected->parent) << c.stat;
    }
  }
}

}  // namespace
}  // namespace tidewatch
