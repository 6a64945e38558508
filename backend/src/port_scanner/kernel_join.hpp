#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/network_namespaces.hpp"
#include "platform/socket_owners.hpp"
#include "platform/socket_table.hpp"
#include "port_scanner/port_info.hpp"

namespace tidewatch {

// The kernel's sockets of one network namespace, as the join takes them:
// written out already, or as they came (written only for the records).
struct NamespaceList {
  std::uint64_t netns = 0;
  const std::vector<KernelSocket>* sockets = nullptr;
  SharedNamespace label;  // none for this program's own namespace
  const std::vector<ListedSocket>* listed = nullptr;
};

// One record per descriptor that holds an internet socket of one of the
// lists, in the owners' order (by pid, then descriptor), as lsof writes one
// line per descriptor: a socket shared by a fork or dup()ed has a record for
// each. A descriptor whose socket no list holds (a Unix socket, one that
// closed between the walk and the list) has none.
std::vector<PortInfo> join_socket_owners(const std::vector<SocketOwner>& owners,
                                         const std::vector<NamespaceList>& lists);

// The sockets of `listing` that no record holds, written out with their
// owners' names: all that the unlisted sockets are found among.
std::vector<KernelSocket> sockets_no_record_holds(const SocketListing& listing,
                                                  const std::vector<PortInfo>& records);

// Container names by runtime and short id, as the runtimes' own `inspect`
// answered them.
using ContainerNames = std::map<std::pair<std::string, std::string>, std::string>;

// What namespace `netns` is, from the processes that live in it: a pod's
// (by its UID), a container's, a name under /run/netns, a service's unit
// with a network of its own, else only its inode.
NetworkNamespace name_namespace(std::uint64_t netns, const std::vector<const SocketOwner*>& members,
                                const std::vector<NamedNamespace>& named,
                                const ContainerNames& container_names);

}  // namespace tidewatch
