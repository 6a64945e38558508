#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// Receives a program's standard output piece by piece as it arrives.
using OutputSink = std::function<void(std::string_view piece)>;

// Runs a program to its end with standard input from the null device.
// Standard output goes to the sink while the program runs; standard error is
// drained alongside it (so neither pipe can fill and stall the child) and
// thrown away.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;

  // `program` is looked up through PATH. Returns the wait status, or the
  // system error when the program cannot be started, read from or waited for.
  virtual Expected<int, SystemError> run(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         const OutputSink& on_output) = 0;
};

ProgramRunner& system_program_runner();

}  // namespace tidewatch
