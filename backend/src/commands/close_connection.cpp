#include "commands/close_connection.hpp"

#include <cerrno>

#include "commands/pid_argument.hpp"
#include "text/numbers.hpp"

namespace tidewatch {
namespace {

std::string invalid(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

}  // namespace

Expected<ConnectionArgument, std::string> decode_connection_argument(
    const nlohmann::json& arguments, std::string_view command) {
  using Result = Expected<ConnectionArgument, std::string>;
  // Each key in turn, so the first missing or mistaken one is the one named.
  const auto member = [&](std::string_view key) -> const nlohmann::json* {
    if (!arguments.is_object()) return nullptr;
    const auto found = arguments.find(key);
    return found == arguments.end() ? nullptr : &*found;
  };
  const auto missing = [&](std::string_view key) {
    return Result::failure(
        invalid(key, command,
                "command " + std::string(command) + " missing required key " + std::string(key)));
  };
  const auto wrong = [&](std::string_view key, const nlohmann::json& value,
                         std::string_view expected) {
    const char* kind = value.is_string() ? "invalid value: " : "invalid type: ";
    return Result::failure(invalid(
        key, command, kind + describe_json_value(value) + ", expected " + std::string(expected)));
  };

  ConnectionArgument connection;
  const nlohmann::json* protocol = member("protocol");
  if (protocol == nullptr) return missing("protocol");
  if (!protocol->is_string() || (*protocol != "TCP" && *protocol != "UDP")) {
    return wrong("protocol", *protocol, "\"TCP\" or \"UDP\"");
  }
  connection.protocol = protocol->get<std::string>();

  const nlohmann::json* local = member("local_address");
  if (local == nullptr) return missing("local_address");
  if (!local->is_string()) return wrong("local_address", *local, "a string");
  connection.local_address = local->get<std::string>();

  const nlohmann::json* remote = member("remote_address");
  if (remote == nullptr) return missing("remote_address");
  if (!remote->is_string() && !remote->is_null()) {
    return wrong("remote_address", *remote, "a string or null");
  }
  if (remote->is_string()) connection.remote_address = remote->get<std::string>();

  const nlohmann::json* cookie = member("cookie");
  if (cookie == nullptr) return missing("cookie");
  const std::optional<std::uint64_t> value =
      // Digits only: no sign, no space, no empty text.
      cookie->is_string() ? parse_unsigned<std::uint64_t>(cookie->get_ref<const std::string&>())
                          : std::nullopt;
  if (!value) return wrong("cookie", *cookie, "a socket cookie in decimal digits");
  connection.cookie = *value;

  if (const nlohmann::json* netns = member("netns"); netns != nullptr && !netns->is_null()) {
    const std::optional<std::uint64_t> inode =
        netns->is_string() ? parse_unsigned<std::uint64_t>(netns->get_ref<const std::string&>())
                           : std::nullopt;
    if (!inode) return wrong("netns", *netns, "a network namespace in decimal digits, or null");
    connection.netns = *inode;
  }
  return connection;
}

std::optional<std::string> close_connection(Platform& platform,
                                            const ConnectionArgument& connection) {
  if (connection.protocol != "TCP" || !connection.remote_address) {
    return std::string(kNotAConnection);
  }
  // A socket of another namespace is found, and destroyed, through a
  // netlink socket of that namespace: ours does not know its cookie.
  const bool elsewhere = connection.netns && connection.netns != platform.namespaces.own();
  const std::uint64_t netns = connection.netns.value_or(0);
  // A fresh look: the cookie the page saw may belong to a socket closed
  // since, and a new one may have taken its addresses under another cookie.
  auto found = elsewhere ? platform.namespaces.find_tcp_socket(netns, connection.cookie)
                         : platform.sockets.find_tcp_socket(connection.cookie);
  // Nothing reaches that namespace any more: its last process has ended.
  if (!found && elsewhere && found.error().code == ENOENT) return std::string(kConnectionGone);
  if (!found) {
    const int code = found.error().code;
    if (code == EPROTONOSUPPORT || code == ENOENT || code == EOPNOTSUPP) {
      return std::string(kNoKernelSupport);
    }
    return "Failed to close the connection: " + found.error().describe();
  }
  const std::optional<KernelSocket>& socket = *found;
  if (!socket || !socket->identity || socket->local_address != connection.local_address ||
      socket->remote_address != connection.remote_address) {
    return std::string(kConnectionGone);
  }
  const std::optional<SystemError> error =
      elsewhere ? platform.namespaces.destroy_socket(netns, *socket->identity)
                : platform.sockets.destroy_socket(*socket->identity);
  if (!error) return std::nullopt;
  switch (error->code) {
    case EPERM:
    case EACCES: return std::string(kNeedsAdministrator);
    case EOPNOTSUPP: return std::string(kNoKernelSupport);
    // Closed or replaced between the look and the request.
    case ENOENT:
    case ESTALE: return std::string(kConnectionGone);
    default: return "Failed to close the connection: " + error->describe();
  }
}

}  // namespace tidewatch
