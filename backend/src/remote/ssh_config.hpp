#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tidewatch {

// How the host list reads the files: the content of a file (nothing when it
// cannot be read), and the files a pattern matches, sorted.
struct ConfigFiles {
  std::function<std::optional<std::string>(const std::string& path)> read;
  std::function<std::vector<std::string>(const std::string& pattern)> match;
};

// The named hosts of `home`/.ssh/config: the patterns of its `Host` lines
// that name one host (no `*`, `?` or `!`), following `Include` (a relative
// path from ~/.ssh, `~/` from `home`, globs in sorted order) where it
// stands, each name once, in file order. A file that is missing, unreadable
// or already being read (an Include loop) is passed over; so is an Include
// nested deeper than ssh itself follows.
std::vector<std::string> ssh_config_hosts(const std::string& home, const ConfigFiles& files);

// The same, from the real files.
std::vector<std::string> ssh_config_hosts(const std::string& home);

}  // namespace tidewatch
