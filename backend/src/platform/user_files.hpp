#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// The files of the user this program runs as, where the system's own tools
// (ssh) look for them.

// The home directory the password database gives the user: the one ssh reads
// ~/.ssh from, whatever $HOME says. Nothing when the database has no entry.
std::optional<std::string> own_home_directory();

// The environment's value of `name`, if set and not empty.
std::optional<std::string> environment_value(const char* name);

// Makes `path` (and its missing parents, 0700) a directory for this user
// alone, or checks that an existing one is: a real directory, not a symbolic
// link, owned by this user, with no access for anyone else. Fails otherwise.
Expected<std::string, SystemError> make_private_directory(const std::string& path);

// The whole content of a file.
Expected<std::string, SystemError> read_file_text(const std::string& path);

// Appends `text` to the file, creating it (mode 0600) when it is missing.
std::optional<SystemError> append_to_file(const std::string& path, const std::string& text);

// The paths that match a shell pattern (`*`, `?`, `[...]`, no `~`), sorted;
// empty when none match.
std::vector<std::string> paths_matching(const std::string& pattern);

}  // namespace tidewatch
