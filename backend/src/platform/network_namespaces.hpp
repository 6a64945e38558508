#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/pid.hpp"
#include "platform/socket_table.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// The sockets of one network namespace other than this program's own.
struct NamespaceSockets {
  std::vector<KernelSocket> sockets;  // as SocketTable::list_sockets gives them, owners named
  // Read through a netlink socket made inside the namespace, with cookies
  // and counts; false when the namespace could not be entered (an ordinary
  // user) and they come from the member's /proc/PID/net files instead.
  bool entered = true;
};

// A network namespace that has a name under /run/netns (`ip netns add`).
struct NamedNamespace {
  std::uint64_t netns = 0;
  std::string name;

  bool operator==(const NamedNamespace&) const = default;
};

// The machine's other network namespaces (containers, sandboxed services,
// `ip netns`), each named by its inode. A namespace is reached through a
// process that lives in it or through its name under /run/netns; this
// program's own threads never stay in another.
class NetworkNamespaces {
 public:
  virtual ~NetworkNamespaces() = default;

  // The inode of this program's own network namespace; nothing where it
  // cannot be read.
  virtual std::optional<std::uint64_t> own() = 0;

  // The sockets of namespace `netns`, reached through process `member`,
  // which the caller saw living in it. Fails when that process has left it
  // or gone (ESRCH), or when neither the namespace nor the member's
  // /proc/PID/net can be read.
  virtual Expected<NamespaceSockets, SystemError> list_sockets(std::uint64_t netns, Pid member) = 0;

  // As SocketTable::find_tcp_socket, in namespace `netns`; ENOENT when no
  // process and no name reaches that namespace any more.
  virtual Expected<std::optional<KernelSocket>, SystemError> find_tcp_socket(
      std::uint64_t netns, std::uint64_t cookie) = 0;

  // As SocketTable::destroy_socket, through a netlink socket made inside
  // namespace `netns`.
  virtual std::optional<SystemError> destroy_socket(std::uint64_t netns,
                                                    const SocketIdentity& identity) = 0;

  // The names under /run/netns, each with its namespace's inode.
  virtual std::vector<NamedNamespace> named() = 0;
};

NetworkNamespaces& system_network_namespaces();

}  // namespace tidewatch
