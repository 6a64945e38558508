#pragma once

#include <string>

namespace tidewatch {

// An operating-system error number, kept so callers can show both the number
// and the system's own description of it.
struct SystemError {
  int code = 0;

  // "No such file or directory (os error 2)"
  std::string describe() const;
  // "No such file or directory"
  std::string message() const;
};

}  // namespace tidewatch
