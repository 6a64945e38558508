#pragma once

#include <string>
#include <vector>

#include "platform/expected.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

struct ProgramOutput {
  std::string standard_output;
  int exit_status = 0;  // as waitpid reports it; callers may ignore it
};

// Runs a program to its end with standard input from the null device.
// Standard output is captured; standard error is drained alongside it (so
// neither pipe can fill and stall the child) and thrown away.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;

  // `program` is looked up through PATH. Fails with the system error when the
  // program cannot be started, read from or waited for.
  virtual Expected<ProgramOutput, SystemError> run(const std::string& program,
                                                   const std::vector<std::string>& arguments) = 0;
};

ProgramRunner& system_program_runner();

}  // namespace tidewatch
