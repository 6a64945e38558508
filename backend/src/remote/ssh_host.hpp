#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tidewatch {

// A host to reach over ssh, as the user typed it: `[user@]host[:port]`.
struct SshHost {
  std::string name;         // as typed, for the texts that name the host
  std::string destination;  // `[user@]host`, ssh's one destination argument
  std::optional<std::uint16_t> port;

  bool operator==(const SshHost&) const = default;
};

// Reads `[user@]host[:port]`. The text becomes one argument of ssh, after
// `--`; still, anything ssh or a shell could read as more than a name is
// refused: a leading `-`, white space, quotes, shell characters, control
// characters, more than one `@`. A bracketed IPv6 address takes its port
// after the bracket ("[::1]:2222"). On failure, why, in words that follow
// "invalid args `host` for command `X`: ".
Expected<SshHost, std::string> parse_ssh_host(std::string_view text);

}  // namespace tidewatch
