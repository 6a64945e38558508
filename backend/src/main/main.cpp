#include <cstdio>
#include <string>

#include "main/application.hpp"
#include "main/command_line.hpp"

int main(int argc, char** argv) {
  if (const auto status = tidewatch::answer_command_line(argc, argv)) return *status;

  tidewatch::Application application;
  auto shell = application.open_window();
  if (!shell) {
    const std::string message = std::string(tidewatch::kFatalMessagePrefix) + shell.error() + "\n";
    std::fputs(message.c_str(), stderr);
    return 1;
  }
  return (*shell)->run();
}
