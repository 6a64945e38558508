#pragma once

#include <string>

#include "base/expected.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// The whole contents of the file at `path`, read to its end. For the small
// files of procfs, whose size the file system does not know in advance.
Expected<std::string, SystemError> read_whole_file(const std::string& path);

}  // namespace tidewatch
