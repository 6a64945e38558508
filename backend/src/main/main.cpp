#include <cstdio>
#include <string>

#include "main/application.hpp"

int main() {
  tidewatch::Application application;
  auto shell = application.open_window();
  if (!shell) {
    const std::string message = std::string(tidewatch::kFatalMessagePrefix) + shell.error() + "\n";
    std::fputs(message.c_str(), stderr);
    return 1;
  }
  return (*shell)->run();
}
