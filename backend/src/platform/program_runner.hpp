#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "platform/stop_signal.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// Receives a program's standard output piece by piece as it arrives.
using OutputSink = std::function<void(std::string_view piece)>;

// Bounds on one run; a run that reaches one ends the program and everything
// it started (its process group) and fails.
struct RunLimits {
  std::optional<std::chrono::milliseconds> time_limit;  // from start to end
  std::optional<std::size_t> output_limit;              // bytes of standard output
  const StopSignal* stop = nullptr;
  // What the program reads on standard input, whole, then its end; empty: the
  // null device. Written before the program starts, so it must fit a pipe's
  // buffer (kMaxInput); a longer input fails the run before it starts.
  std::string_view input;
};

// How a program that ran to its end ended.
struct ProgramExit {
  int exit_status = 0;        // when it exited
  std::optional<int> signal;  // the signal that ended it instead
  // The system's words for that signal ("Segmentation fault"); empty when it
  // has none.
  std::string signal_description;
  std::string first_error_line;  // of standard error, cut to kMaxErrorLine bytes
  // The start of standard error, cut to kMaxErrorOutput bytes: a program
  // such as ssh says what went wrong on a later line than the first.
  std::string error_output;
};

struct RunFailure {
  enum class Kind {
    system_error,  // cannot start, read or wait: `system` says why
    timed_out,
    output_too_large,
    stopped,
  };
  Kind kind = Kind::system_error;
  SystemError system;
};

// Runs a program to its end with standard input from `RunLimits::input`.
// Standard output goes to the sink while the program runs; standard error is
// drained alongside it (so neither pipe can fill and stall the child) and only
// its first line is kept. The program runs in a process group of its own, so
// that ending it ends whatever it started too.
class ProgramRunner {
 public:
  static constexpr std::size_t kMaxErrorLine = 512;
  static constexpr std::size_t kMaxErrorOutput = 4096;
  static constexpr std::size_t kMaxInput = 16384;

  virtual ~ProgramRunner() = default;

  // A bare `program` name is looked for in the runner's own directories, in
  // order, never through PATH; a name with a slash is run as it is.
  virtual Expected<ProgramExit, RunFailure> run(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                const OutputSink& on_output,
                                                const RunLimits& limits) = 0;
};

// Finds programs in the system's own directories: /usr/sbin, /usr/bin, /sbin, /bin.
ProgramRunner& system_program_runner();

// Finds programs in `directories` instead; for tests that bring their own programs.
std::unique_ptr<ProgramRunner> program_runner_searching(std::vector<std::string> directories);

}  // namespace tidewatch
