#include "port_scanner/unlisted_sockets.hpp"

#include <charconv>
#include <string_view>
#include <unordered_set>

#include "text/json_text.hpp"

namespace tidewatch {
namespace {

// A socket by what it is bound and connected to; the family keeps an IPv6
// listener apart from an IPv4 one on the same port (both are "*:80").
std::string endpoints_key(std::string_view protocol, std::string_view family,
                          std::string_view local, const std::optional<std::string>& remote) {
  std::string key;
  key.append(protocol).append(" ").append(family).append(" ").append(local);
  if (remote) key.append("->").append(*remote);
  return key;
}

}  // namespace

std::vector<UnlistedSocket> find_unlisted_sockets(const std::vector<KernelSocket>& before,
                                                  const std::vector<KernelSocket>& after,
                                                  const std::vector<PortInfo>& records) {
  std::unordered_set<std::string> lasted;
  for (const KernelSocket& socket : before) lasted.insert(socket.socket_id);
  // The socket id (an inode on Linux) is the sure match; the endpoints catch
  // a listing whose ids are in a form of their own.
  std::unordered_set<std::string> listed_ids;
  std::unordered_set<std::string> listed_endpoints;
  for (const PortInfo& record : records) {
    listed_ids.insert(record.socket_id);
    listed_endpoints.insert(
        endpoints_key(record.protocol, record.family, record.local_address, record.remote_address));
  }

  std::vector<UnlistedSocket> unlisted;
  for (const KernelSocket& socket : after) {
    if (!lasted.contains(socket.socket_id) || listed_ids.contains(socket.socket_id)) continue;
    if (listed_endpoints.contains(endpoints_key(socket.protocol, socket.family,
                                                socket.local_address, socket.remote_address)))
      continue;
    unlisted.push_back(UnlistedSocket{
        .port = socket.port,
        .protocol = socket.protocol,
        .state = socket.state,
        .local_address = socket.local_address,
        .remote_address = socket.remote_address,
        .family = socket.family,
        .owner = socket.owner,
    });
  }
  return unlisted;
}

std::string to_json(const std::vector<UnlistedSocket>& sockets) {
  std::string out = "[";
  for (const UnlistedSocket& socket : sockets) {
    if (&socket != &sockets.front()) out += ',';
    char digits[5];
    out += "{\"port\":";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, socket.port).ptr);
    out += ",\"protocol\":";
    append_json_string(out, socket.protocol);
    out += ",\"state\":";
    append_json_string(out, socket.state);
    out += ",\"local_address\":";
    append_json_string(out, socket.local_address);
    out += ",\"remote_address\":";
    if (socket.remote_address) {
      append_json_string(out, *socket.remote_address);
    } else {
      out += "null";
    }
    out += ",\"family\":";
    append_json_string(out, socket.family);
    out += ",\"owner\":";
    append_json_string(out, socket.owner);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace tidewatch
