/*
 * Lets the command line answer first and exits with its status if it did; otherwise builds the
 * application, opens the window and returns what the shell's run gives.
 */
#include <cstdio>
#include <string>
#include <variant>

#include "main/application.hpp"
#include "main/command_line.hpp"

int main(int argc, char** argv) {
  const auto answer = tidewatch::answer_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&answer)) return *status;

  tidewatch::Application application;
  auto shell = application.open_window(std::get<tidewatch::shell::StartRequest>(answer));
  if (!shell) {
    const std::string message = std::string(tidewatch::kFatalMessagePrefix) + shell.error() + "\n";
    std::fputs(message.c_str(), stderr);
    return 1;
  }
  return (*shell)->run();
}
