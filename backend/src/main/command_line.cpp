#include "main/command_line.hpp"

#include <algorithm>
#include <iostream>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "main/application.hpp"
#include "shell/shell.hpp"

namespace tidewatch {
namespace {

constexpr int kUsageError = 2;

void write_usage(const shell::AppDescription& description, std::ostream& stream) {
  stream << "Usage: " << description.program_name << " [--help | --version]\n";
}

bool is_known_option(std::string_view argument) {
  return argument == "--version" || argument == "--help" || argument == "-h";
}

std::optional<int> answer(const shell::AppDescription& description,
                          std::span<const std::string_view> arguments, std::ostream& out,
                          std::ostream& err) {
  if (arguments.empty()) return std::nullopt;
  const std::string_view first = arguments.front();
  if (arguments.size() == 1 && first == "--version") {
    out << description.program_name << ' ' << description.version << '\n';
    return 0;
  }
  if (arguments.size() == 1 && (first == "--help" || first == "-h")) {
    write_usage(description, out);
    out << "Shows which process holds which network port, in a window, and ends a\n"
           "chosen process after you confirm.\n"
           "\n"
           "  -h, --help     print this help and exit\n"
           "      --version  print the version and exit\n";
    return 0;
  }
  // Name the first argument that is not an option of ours; with only known
  // ones, the trouble is that there is more than one.
  err << description.program_name << ": ";
  const auto unknown = std::ranges::find_if_not(arguments, is_known_option);
  if (unknown == arguments.end())
    err << "expected at most one option\n";
  else if (unknown->starts_with('-'))
    err << "unknown option '" << *unknown << "'\n";
  else
    err << "unexpected argument '" << *unknown << "'\n";
  write_usage(description, err);
  return kUsageError;
}

}  // namespace

std::optional<int> answer_command_line(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return answer(application_description(), arguments, std::cout, std::cerr);
}

}  // namespace tidewatch
