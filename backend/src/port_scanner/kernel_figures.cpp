#include "port_scanner/kernel_figures.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>

namespace tidewatch {
namespace {

// The sockets of one list by their id; of two with the same id, the first.
using SocketsById = std::unordered_map<std::string_view, const KernelSocket*>;

SocketsById by_id(const std::vector<KernelSocket>& sockets) {
  SocketsById index;
  index.reserve(sockets.size());
  for (const KernelSocket& socket : sockets) index.emplace(socket.socket_id, &socket);
  return index;
}

const KernelSocket* find(const SocketsById& index, std::string_view id) {
  const auto found = index.find(id);
  return found == index.end() ? nullptr : found->second;
}

}  // namespace

void add_kernel_figures(std::vector<PortInfo>& records, const std::vector<KernelSocket>& before,
                        const std::vector<KernelSocket>& after) {
  const SocketsById later = by_id(after);
  // Nearly every socket lsof names is still there after it: the earlier
  // list is looked into only for one that has gone, and indexed only then.
  std::optional<SocketsById> earlier;
  for (PortInfo& record : records) {
    const KernelSocket* socket = find(later, record.socket_id);
    if (socket == nullptr) {
      if (!earlier) earlier = by_id(before);
      socket = find(*earlier, record.socket_id);
    }
    if (socket == nullptr || socket->protocol != record.protocol) continue;
    record.bytes_sent = socket->bytes_sent;
    record.bytes_received = socket->bytes_received;
    if (socket->identity) record.cookie = socket->identity->cookie;
  }
}

}  // namespace tidewatch
