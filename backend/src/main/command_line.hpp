#pragma once

#include <optional>

namespace tidewatch {

// Answers --version and --help, as a desktop program is expected to, before
// any window opens. Returns the exit status when the command line has been
// answered (0, or 2 after a usage message on standard error for anything it
// does not know), or nothing when there are no arguments and the window
// should open.
std::optional<int> answer_command_line(int argc, char** argv);

}  // namespace tidewatch
