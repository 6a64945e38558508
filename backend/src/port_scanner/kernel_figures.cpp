#include "port_scanner/kernel_figures.hpp"

#include <string_view>
#include <unordered_map>

namespace tidewatch {

void add_kernel_figures(std::vector<PortInfo>& records, const std::vector<KernelSocket>& before,
                        const std::vector<KernelSocket>& after) {
  std::unordered_map<std::string_view, const KernelSocket*> by_id;
  by_id.reserve(before.size() + after.size());
  for (const KernelSocket& socket : after) by_id.emplace(socket.socket_id, &socket);
  // emplace keeps what is there: `after` wins.
  for (const KernelSocket& socket : before) by_id.emplace(socket.socket_id, &socket);
  for (PortInfo& record : records) {
    const auto found = by_id.find(record.socket_id);
    if (found == by_id.end() || found->second->protocol != record.protocol) continue;
    const KernelSocket& socket = *found->second;
    record.bytes_sent = socket.bytes_sent;
    record.bytes_received = socket.bytes_received;
    if (socket.identity) record.cookie = socket.identity->cookie;
  }
}

}  // namespace tidewatch
