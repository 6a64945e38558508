#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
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

// What a program that opens the real window runs under: private XDG
// directories (local storage written by one run is what the next run reads,
// and nothing of the user's is touched), a private Xvfb and no session bus
// (unless TIDEWATCH_E2E_SESSION_BUS is set, for a test run under a bus of
// its own), for the rest of the process. GLib reads these variables once per process, so a run that
// needs a data home nobody has used is a process of its own. The
// directories go with this object.
class PrivateSession {
 public:
  // `prefix` names the directory under /tmp, e.g. "tidewatch-e2e".
  explicit PrivateSession(const std::string& prefix);
  ~PrivateSession();
  PrivateSession(const PrivateSession&) = delete;
  PrivateSession& operator=(const PrivateSession&) = delete;

  // False when the directories could not be made; nothing else is set up then.
  bool ready() const { return xvfb_.has_value(); }

 private:
  std::filesystem::path root_;
  std::optional<Xvfb> xvfb_;
};

// Ends the process with `status` once output is flushed, without exit
// handlers: GTK still holds the stopped server's connection and might use it.
[[noreturn]] void end_process(int status);

}  // namespace tidewatch::testing
