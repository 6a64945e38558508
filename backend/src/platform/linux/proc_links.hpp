#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tidewatch {

// The inode a descriptor's link under /proc/PID/fd names when it refers to a
// socket ("socket:[123]" gives 123); nothing for any other link text.
std::optional<std::uint64_t> socket_inode_from_link(std::string_view link);

// The inode of a network namespace from the link /proc/PID/ns/net
// ("net:[4026531840]"); nothing for any other link text.
std::optional<std::uint64_t> netns_inode_from_link(std::string_view link);

}  // namespace tidewatch
