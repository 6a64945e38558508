#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "remote/remote_work.hpp"

namespace tidewatch {

// Reads the optional `host` member (`[user@]host[:port]`; absent, null or
// "" for this computer) and the optional `sudo` member (a boolean, false when
// absent or null). On failure, the full text the page receives:
//   invalid args `host` for command `NAME`: DESCRIPTION
Expected<std::optional<RemoteTarget>, std::string> decode_remote_target(
    const nlohmann::json& arguments, std::string_view command);

// Reads the `fingerprint` member of accept_host_key: "SHA256:" and base64.
Expected<std::string, std::string> decode_fingerprint_argument(const nlohmann::json& arguments,
                                                               std::string_view command);

}  // namespace tidewatch
