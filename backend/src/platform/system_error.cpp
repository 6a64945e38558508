#include "platform/system_error.hpp"

#include <cstring>

namespace tidewatch {

std::string SystemError::describe() const {
  // strerror() may share one buffer between threads; commands run on many.
  char buffer[256];
  const char* description =
      strerror_r(code, buffer, sizeof buffer);  // GNU variant: returns the text
  return std::string(description) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tidewatch
