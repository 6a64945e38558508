// System error descriptions for POSIX systems: strerror_r(3).
#include "platform/system_error.hpp"

#include <cstring>

namespace tidewatch {
namespace {

// strerror_r comes in two shapes: glibc's GNU variant returns the text (which
// may or may not be in the buffer), the XSI variant returns 0 and fills the
// buffer. Overloading on the return type takes whichever the system declares.
[[maybe_unused]] const char* description_from(const char* returned, const char* /*buffer*/) {
  return returned;
}
[[maybe_unused]] const char* description_from(int returned, const char* buffer) {
  return returned == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string SystemError::describe() const {
  return message() + " (os error " + std::to_string(code) + ")";
}

std::string SystemError::message() const {
  // strerror() may share one buffer between threads; commands run on many.
  char buffer[256] = {};
  return description_from(strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace tidewatch
