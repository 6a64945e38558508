/*
 * Decodes the arguments that say which computer a command runs on and which host key the user
 * accepts. An empty optional means this computer and is a success, not an error; a given host must
 * also pass parse_ssh_host, whose error text is passed on to the page. The fingerprint, by
 * contrast, is required.
 */
#include "commands/host_argument.hpp"

#include <algorithm>

#include "commands/pid_argument.hpp"

namespace tidewatch {
namespace {

std::string invalid(std::string_view member, std::string_view command,
                    const std::string& description) {
  return "invalid args `" + std::string(member) + "` for command `" + std::string(command) +
         "`: " + description;
}

}  // namespace

Expected<std::optional<RemoteTarget>, std::string> decode_remote_target(
    const nlohmann::json& arguments, std::string_view command) {
  using Result = Expected<std::optional<RemoteTarget>, std::string>;
  if (!arguments.is_object()) return Result(std::nullopt);
  bool sudo = false;
  // `sudo` is checked before `host`, so a `sudo` of the wrong type is an error even when no host
  // is given. A valid one is dropped if the host turns out to be this computer.
  if (const auto member = arguments.find("sudo"); member != arguments.end() && !member->is_null()) {
    if (!member->is_boolean()) {
      return Result::failure(
          invalid("sudo", command,
                  "invalid type: " + describe_json_value(*member) + ", expected a boolean"));
    }
    sudo = member->get<bool>();
  }
  const auto member = arguments.find("host");
  if (member == arguments.end() || member->is_null()) return Result(std::nullopt);
  if (!member->is_string()) {
    return Result::failure(invalid(
        "host", command, "invalid type: " + describe_json_value(*member) + ", expected a string"));
  }
  const auto& text = member->get_ref<const std::string&>();
  if (text.empty()) return Result(std::nullopt);
  auto host = parse_ssh_host(text);
  if (!host) return Result::failure(invalid("host", command, host.error()));
  // The host is moved out of the parse result, which is not used again.
  return Result(RemoteTarget{.host = std::move(*host), .sudo = sudo});
}

Expected<std::string, std::string> decode_fingerprint_argument(const nlohmann::json& arguments,
                                                               std::string_view command) {
  using Result = Expected<std::string, std::string>;
  const auto member = arguments.is_object() ? arguments.find("fingerprint") : arguments.end();
  if (!arguments.is_object() || member == arguments.end()) {
    return Result::failure(
        invalid("fingerprint", command,
                "command " + std::string(command) + " missing required key fingerprint"));
  }
  if (!member->is_string()) {
    return Result::failure(
        invalid("fingerprint", command,
                "invalid type: " + describe_json_value(*member) + ", expected a string"));
  }
  const auto& text = member->get_ref<const std::string&>();
  // Seven is the length of "SHA256:". The min keeps substr from throwing on shorter text: "SHA"
  // gives an empty digest, which is refused below.
  const std::string_view digest =
      std::string_view(text).substr(std::min<std::size_t>(7, text.size()));
  const bool base64 = std::all_of(digest.begin(), digest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
  // all_of holds for an empty range, so the empty digest needs its own test. A SHA-256 digest is
  // 32 bytes, 43 base64 characters without padding or 44 with it, well within the limit of 64.
  if (!text.starts_with("SHA256:") || digest.empty() || digest.size() > 64 || !base64) {
    return Result::failure(invalid("fingerprint", command, "expected SHA256: and a base64 digest"));
  }
  return text;
}

}  // namespace tidewatch
