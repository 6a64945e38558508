/*
 * Finds the sockets that the kernel lists but no record accounts for, gives each a likely reason,
 * and writes them as JSON. The search first gathers what it must recognise, the ids from the
 * earlier kernel list and the ids and endpoints of the records, then passes once over the later
 * list and keeps what is left. Its result follows the order of that later list.
 */
#include "port_scanner/unlisted_sockets.hpp"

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

std::string_view reason_name(UnlistedReason reason) {
  switch (reason) {
    case UnlistedReason::other_user: return "other_user";
    case UnlistedReason::out_of_sight: return "out_of_sight";
    case UnlistedReason::other_namespace: return "other_namespace";
  }
  return "out_of_sight";
}

}  // namespace

// A socket opened or closed during the scan is in only one of the two lists and is passed over,
// since the scan may simply have missed it. An empty `before` therefore yields nothing.
std::vector<UnlistedSocket> find_unlisted_sockets(const std::vector<KernelSocket>& before,
                                                  const std::vector<KernelSocket>& after,
                                                  const std::vector<PortInfo>& records,
                                                  std::uint32_t viewer_uid) {
  std::unordered_set<std::string> lasted;
  for (const KernelSocket& socket : before) lasted.insert(socket.socket_id);
  // The socket id (an inode on Linux) is the sure match; the endpoints catch
  // a listing whose ids are in a form of their own.
  std::unordered_set<std::string> listed_ids;
  std::unordered_set<std::string> listed_endpoints;
  for (const PortInfo& record : records) {
    // The id is noted ahead of the namespace check, so records from every namespace count for the
    // match by id.
    listed_ids.insert(record.socket_id);
    // The same endpoints in another namespace are another socket.
    if (record.network_namespace) continue;
    listed_endpoints.insert(
        endpoints_key(record.protocol, record.family, record.local_address, record.remote_address));
  }

  std::vector<UnlistedSocket> unlisted;
  for (const KernelSocket& socket : after) {
    // The set lookups by id come first, which spares building an endpoints key for sockets they
    // already settle.
    if (!lasted.contains(socket.socket_id) || listed_ids.contains(socket.socket_id)) continue;
    if (listed_endpoints.contains(endpoints_key(socket.protocol, socket.family,
                                                socket.local_address, socket.remote_address)))
      continue;
    // With viewer 1000, a socket of uid 0 is other_user and one of uid 1000 is out_of_sight. For
    // viewer 0 the reason is always out_of_sight, as another owner would not explain why root did
    // not see the holder.
    unlisted.push_back(UnlistedSocket{
        .port = socket.port,
        .protocol = socket.protocol,
        .state = socket.state,
        .local_address = socket.local_address,
        .remote_address = socket.remote_address,
        .family = socket.family,
        .owner = socket.owner,
        .reason = viewer_uid != 0 && socket.uid != viewer_uid ? UnlistedReason::other_user
                                                              : UnlistedReason::out_of_sight,
    });
  }
  return unlisted;
}

std::string to_json(const std::vector<UnlistedSocket>& sockets) {
  std::string out;
  JsonWriter writer(out);
  writer.begin_array();
  for (const UnlistedSocket& socket : sockets) {
    writer.begin_object()
        .key("port")
        .number(socket.port)
        .key("protocol")
        .string(socket.protocol)
        .key("state")
        .string(socket.state);
    // Relies on the object opened above still being open; the members after it go into the same
    // one.
    write_address_members(writer, socket.local_address, socket.remote_address, socket.family);
    writer.key("owner")
        .string(socket.owner)
        .key("reason")
        .string(reason_name(socket.reason))
        .key("netns");
    if (socket.netns) {
      writer.string(*socket.netns);
    } else {
      writer.null();
    }
    writer.end_object();
  }
  writer.end_array();
  return out;
}

}  // namespace tidewatch
