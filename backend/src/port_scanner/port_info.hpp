#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pid.hpp"
#include "base/shared_value.hpp"
#include "platform/supervisor.hpp"
#include "text/json_text.hpp"

namespace tidewatch {

// A network namespace other than this program's own, as a record names it:
// the container, pod or service that has it, its `ip netns` name, or none
// of these.
struct NetworkNamespace {
  enum class Kind { container, pod, service, named, other };
  Kind kind = Kind::other;
  std::string name;  // the container's name, the unit, the name under /run/netns, …
  std::string id;    // the container's short id, the pod's UID, the unit, the name, the inode

  bool operator==(const NetworkNamespace&) const = default;
};

// "container", "pod", "service", "named", "other".
std::string_view kind_name(NetworkNamespace::Kind kind);

// A namespace shared by the records of its sockets.
using SharedNamespace = SharedValue<NetworkNamespace>;

// One open internet socket and the process that holds it.
struct PortInfo {
  std::uint16_t port = 0;
  std::string protocol;  // "TCP" or "UDP"
  Pid pid = 0;
  std::string process_name;  // lsof's COMMAND column, or the whole name
  // The argument list joined with spaces, or "Unknown"; cut to kMaxCommandCharacters.
  std::string command;
  std::string state;  // "LISTEN", "ESTABLISHED", …, or "UNKNOWN"
  // When the holding process started, as the process table gives it (null in
  // JSON when unknown). Passed back with a kill, it makes sure the kill
  // reaches this process and not one that took its pid later.
  std::optional<std::string> start_time;
  std::string local_address;  // as lsof writes it: "127.0.0.1:80", "[::1]:80", "*:80"
  std::optional<std::string> remote_address;  // a connection's far end; nothing otherwise
  std::string family;                         // "IPv4" or "IPv6"
  // Which socket this is, as lsof's DEVICE column names it (the inode on
  // Linux). Kept to tell the kernel's sockets we listed from those we could
  // not; never sent to the page.
  std::string socket_id;
  // What the kernel counts for a TCP socket: bytes the peer acknowledged and
  // bytes received. Nothing for UDP and where the kernel's list gave none.
  std::optional<std::uint64_t> bytes_sent{};
  std::optional<std::uint64_t> bytes_received{};
  // The kernel's cookie for the socket, which with its addresses names this
  // very socket to close_connection; a later socket on the same addresses
  // has another. Nothing where no list of the kernel's saw the socket.
  std::optional<std::uint64_t> cookie{};
  // What runs the holding process: a service manager's unit or a container
  // (null in JSON when neither, or unknown); the records of one process
  // share it.
  SharedValue<Supervisor> supervisor{};
  // The network namespace the socket lives in, its inode in decimal; nothing
  // where it is not known (another machine, a process we may not look into).
  std::optional<std::string> netns{};
  // Which namespace that is, when it is not this program's own. (A member
  // cannot be called `namespace`; its JSON name is.)
  SharedNamespace network_namespace{};

  bool operator==(const PortInfo&) const = default;
};

// The longest `command` a record carries, in characters. A command line is
// repeated in every record of its process, so one process with a long one
// (a Java class path of megabytes) holding many sockets would otherwise make
// every load that many times its size. PATH_MAX on Linux, so the program's
// path is always whole, with room for its first arguments. The scan cuts
// the command with shorten_utf8, which also makes it valid UTF-8.
inline constexpr std::size_t kMaxCommandCharacters = 4096;

// The members of a record's JSON form, in the order the writer emits them.
enum class PortField {
  port,
  protocol,
  pid,
  process_name,
  command,
  state,
  start_time,
  local_address,
  remote_address,
  family,
  bytes_sent,
  bytes_received,
  cookie,
  supervisor,
  netns,
  network_namespace,
};
inline constexpr std::size_t kPortFieldCount = 16;

// The member's name, as the JSON form spells it.
std::string_view field_name(PortField field);
// Whether the two records agree in this member.
bool same_field(const PortInfo& a, const PortInfo& b, PortField field);
// Writes the one member, name and value, into an open object.
void write_member(JsonWriter& writer, const PortInfo& record, PortField field);
// Writes the member's value alone.
void write_value(JsonWriter& writer, const PortInfo& record, PortField field);

// The JSON array the page receives: one object per record, members in
// declaration order, socket_id left out, the cookie as a decimal string
// (a JSON number cannot hold every 64-bit value exactly).
std::string to_json(const std::vector<PortInfo>& records);
void write_json(JsonWriter& writer, const PortInfo& record);

// A supervisor as the page receives it: {"kind": "service", "unit":
// "nginx.service"}, {"kind": "container", "runtime": "docker", "id": …}, …
// and null for none.
void write_json(JsonWriter& writer, const SharedValue<Supervisor>& supervisor);

// A namespace as the page receives it: {"kind": "container", "name": "web-1",
// "id": "3f2a9c1b7d4e"}, and null for this program's own.
void write_json(JsonWriter& writer, const SharedNamespace& network_namespace);

// The members that say where a socket is, as every socket object the page
// receives has them: local_address, remote_address (null when none), family.
void write_address_members(JsonWriter& writer, std::string_view local_address,
                           const std::optional<std::string>& remote_address,
                           std::string_view family);

}  // namespace tidewatch
