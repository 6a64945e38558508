// Socket table for Linux: sock_diag netlink dumps (sock_diag(7)), with
// /proc/net/{tcp,tcp6,udp,udp6} (proc(5)) where netlink is refused. Both are
// open to every user, whoever holds the sockets.
#include <unistd.h>

#include <memory>
#include <optional>
#include <string_view>

#include "platform/linux/sock_diag_socket.hpp"
#include "platform/linux/socket_look.hpp"

namespace tidewatch {
namespace {

// /proc/net shows the namespace of the process that reads it: this
// program's own, as does a netlink socket the calling thread makes.
constexpr std::string_view kOwnProcNet = "/proc/net";

class LinuxSocketTable final : public SocketTable {
 public:
  Expected<std::vector<KernelSocket>, SystemError> list_sockets() override {
    return look()->sockets();
  }

  std::unique_ptr<SocketLook> look() override {
    DiagChannel channel;
    return look_at_sockets(channel, kOwnProcNet);
  }

  Expected<std::optional<KernelSocket>, SystemError> find_tcp_socket(
      std::uint64_t cookie) override {
    DiagChannel channel;
    return find_diag_tcp_socket(channel, cookie);
  }

  std::optional<SystemError> destroy_socket(const SocketIdentity& identity) override {
    return destroy_diag_socket(identity);
  }

  std::uint32_t viewer_uid() override { return ::geteuid(); }
};

}  // namespace

SocketTable& system_socket_table() {
  static LinuxSocketTable table;
  return table;
}

}  // namespace tidewatch
