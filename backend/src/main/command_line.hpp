#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tidewatch {

// What the command line asks for.
struct CommandLine {
  enum class Action { open_window, print_version, print_help, print_port, usage_error };
  Action action = Action::open_window;
  std::optional<std::uint16_t> port;  // --port N
  bool json = false;                  // --json, with --port
  std::string problem;                // for usage_error: what was wrong, one line
};

CommandLine parse_command_line(std::span<const std::string_view> arguments);

// Answers --version, --help and --port before any window opens, without a
// display. Returns the exit status when the command line has been answered
// (2 after a usage message on standard error for anything it does not
// know), or nothing when there are no arguments and the window should open.
std::optional<int> answer_command_line(int argc, char** argv);

}  // namespace tidewatch
