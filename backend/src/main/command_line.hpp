#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "shell/shell.hpp"

namespace tidewatch {

// What the command line asks for.
struct CommandLine {
  enum class Action { open_window, print_version, print_help, print_port, print_why, usage_error };
  Action action = Action::open_window;
  // --port N (print_port), --why N (print_why) or --show-port N (open_window).
  std::optional<std::uint16_t> port;
  bool json = false;  // --json, with --port or --why
  // --host H, with --port: another machine's port, over ssh.
  std::optional<std::string> host;
  // --protocol tcp|udp, with --why: "TCP" or "UDP"; nothing: both.
  std::optional<std::string> protocol;
  std::string problem;  // for usage_error: what was wrong, one line
};

CommandLine parse_command_line(std::span<const std::string_view> arguments);

// Answers --version, --help and --port before any window opens, without a
// display. Returns the exit status when the command line has been answered
// (2 after a usage message on standard error for anything it does not
// know), or what to ask of the window.
std::variant<int, shell::StartRequest> answer_command_line(int argc, char** argv);

}  // namespace tidewatch
