#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"

namespace tidewatch {

// How the host list reads the files. `read` gives a file's content, nothing
// when it is missing, unreadable or a directory (passed over, as ssh passes
// over an Include it cannot open), or fails with why it is refused: not a
// regular file (a FIFO would never end, /dev/zero never stop), or larger
// than `max_bytes`. `match` gives the files a pattern matches, sorted.
struct ConfigFiles {
  std::function<Expected<std::optional<std::string>, std::string>(const std::string& path,
                                                                  std::size_t max_bytes)>
      read;
  std::function<std::vector<std::string>(const std::string& pattern)> match;
};

// The bounds of one reading: ssh's own depth of nested Include, and far
// more than a real configuration has.
inline constexpr int kMaxIncludeDepth = 16;
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxConfigFiles = 256;

// The named hosts of `home`/.ssh/config: the patterns of its `Host` lines
// that name one host (no `*`, `?` or `!`), following `Include` (a relative
// path from ~/.ssh, `~/` from `home`, globs in sorted order) where it
// stands, each name once, in file order. A missing file is passed over; a
// file already read is not read again. Fails with the text the page shows
// ("Cannot read the SSH configuration: …") for a file that is no regular
// file or too large, an Include loop or one nested deeper than ssh follows
// (ssh refuses those configurations too), or more than kMaxConfigFiles.
Expected<std::vector<std::string>, std::string> ssh_config_hosts(const std::string& home,
                                                                 const ConfigFiles& files);

// The same, from the real files.
Expected<std::vector<std::string>, std::string> ssh_config_hosts(const std::string& home);

}  // namespace tidewatch
