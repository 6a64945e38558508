#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "platform/platform.hpp"

namespace tidewatch {

// One connection as the page names it: the record the user saw.
struct ConnectionArgument {
  std::string protocol;  // "TCP" or "UDP"
  std::string local_address;
  std::optional<std::string> remote_address;
  std::uint64_t cookie = 0;
  // The network namespace the socket lives in, as its record names it;
  // nothing for this program's own.
  std::optional<std::uint64_t> netns;
};

// Reads `protocol`, `local_address`, `remote_address` and `cookie` of a
// command's argument object, all four required: protocol "TCP" or "UDP",
// the addresses strings (the remote one may be null), the cookie a string
// of decimal digits that fits in 64 bits; and the optional `netns`, a
// record's namespace inode in decimal digits (absent or null: our own). On
// failure, the full text the page receives:
//   invalid args `KEY` for command `NAME`: DESCRIPTION
Expected<ConnectionArgument, std::string> decode_connection_argument(
    const nlohmann::json& arguments, std::string_view command);

// The refusals of close_connection, each its own text.
inline constexpr std::string_view kNotAConnection =
    "Only a TCP connection with a remote end can be closed";
inline constexpr std::string_view kConnectionGone = "The connection is gone";
inline constexpr std::string_view kNeedsAdministrator =
    "Closing a connection needs administrator rights";
inline constexpr std::string_view kNoKernelSupport =
    "This system's kernel cannot close a single connection (it lacks socket destroy support)";

// Destroys the one TCP connection the kernel's socket list names with that
// cookie, if it still has those addresses: the socket is gone at once and
// its peer gets a reset; the process that held it is not touched. Nothing
// when it was closed; otherwise the text that says why not.
std::optional<std::string> close_connection(Platform& platform,
                                            const ConnectionArgument& connection);

}  // namespace tidewatch
