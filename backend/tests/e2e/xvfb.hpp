#pragma once

#include <sys/types.h>

#include <string>

namespace tidewatch::testing {

// A private X server for tests that need a real window: Xvfb on the first
// free display number, stopped when this object goes.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tidewatch::testing
