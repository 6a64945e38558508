// Reads the link texts procfs makes up for what has no path (proc(5),
// /proc/PID/fd and /proc/PID/ns): "type:[inode]".
#include "platform/linux/proc_links.hpp"

#include "text/numbers.hpp"

namespace tidewatch {
namespace {

std::optional<std::uint64_t> inode_in_link(std::string_view link, std::string_view type) {
  if (!link.starts_with(type) || !link.ends_with(']')) return std::nullopt;
  link.remove_prefix(type.size());
  link.remove_suffix(1);
  return parse_unsigned<std::uint64_t>(link);
}

}  // namespace

std::optional<std::uint64_t> socket_inode_from_link(std::string_view link) {
  return inode_in_link(link, "socket:[");
}

std::optional<std::uint64_t> netns_inode_from_link(std::string_view link) {
  return inode_in_link(link, "net:[");
}

}  // namespace tidewatch
