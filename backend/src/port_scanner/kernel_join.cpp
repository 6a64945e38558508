#include "port_scanner/kernel_join.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/user_name.hpp"
#include "text/numbers.hpp"
#include "text/utf8.hpp"

namespace tidewatch {
namespace {

// Where the join finds a socket: written out already, or as it came.
struct Located {
  const KernelSocket* written = nullptr;
  const ListedSocket* listed = nullptr;
  std::size_t list = 0;
};

// Socket inodes are numbered across the whole machine, so one index serves
// every namespace; of two lists that name one inode, the first counts.
std::unordered_map<std::uint64_t, Located> index_by_inode(const std::vector<NamespaceList>& lists) {
  std::size_t count = 0;
  for (const NamespaceList& list : lists) {
    if (list.sockets) count += list.sockets->size();
    if (list.listed) count += list.listed->size();
  }
  std::unordered_map<std::uint64_t, Located> index;
  index.reserve(count);
  for (std::size_t at = 0; at < lists.size(); ++at) {
    if (lists[at].listed) {
      for (const ListedSocket& socket : *lists[at].listed) {
        if (socket.inode != 0) index.try_emplace(socket.inode, Located{nullptr, &socket, at});
      }
    }
    if (lists[at].sockets) {
      for (const KernelSocket& socket : *lists[at].sockets) {
        if (const auto inode = parse_unsigned<std::uint64_t>(socket.socket_id)) {
          index.try_emplace(*inode, Located{&socket, nullptr, at});
        }
      }
    }
  }
  return index;
}

}  // namespace

std::vector<PortInfo> join_socket_owners(const std::vector<SocketOwner>& owners,
                                         const std::vector<NamespaceList>& lists) {
  const auto index = index_by_inode(lists);
  std::vector<std::string> netns_texts;
  netns_texts.reserve(lists.size());
  // cppcheck-suppress useStlAlgorithm
  for (const NamespaceList& list : lists) netns_texts.push_back(std::to_string(list.netns));

  std::vector<PortInfo> records;
  std::size_t descriptors = 0;
  // cppcheck-suppress useStlAlgorithm
  for (const SocketOwner& owner : owners) descriptors += owner.sockets.size();
  records.reserve(std::min(descriptors, index.size() * 2));
  for (const SocketOwner& owner : owners) {
    std::optional<std::string> command;  // shortened once per process, when it holds one
    const SharedValue<Supervisor> supervisor(owner.supervisor);
    for (const SocketDescriptor& descriptor : owner.sockets) {
      const auto found = index.find(descriptor.inode);
      if (found == index.end()) continue;
      const Located& located = found->second;
      // A socket as it came is written for its records alone: most of a
      // list is, but written once, into the record, not kept twice.
      std::optional<KernelSocket> written =
          located.listed ? kernel_socket(*located.listed) : *located.written;
      if (!written) continue;
      KernelSocket& socket = *written;
      if (!command) command = shorten_utf8(owner.command_line, kMaxCommandCharacters);
      // Made in its place and filled there: a record of 600 bytes made
      // aside and moved in costs a fifth of the join at 100,000 records.
      PortInfo& record = records.emplace_back();
      record.port = socket.port;
      record.protocol = std::move(socket.protocol);
      record.pid = owner.pid;
      record.process_name = owner.name;
      record.command = *command;
      record.state = std::move(socket.state);
      record.start_time = owner.start_time;
      record.local_address = std::move(socket.local_address);
      record.remote_address = std::move(socket.remote_address);
      record.family = std::move(socket.family);
      record.socket_id = std::move(socket.socket_id);
      record.bytes_sent = socket.bytes_sent;
      record.bytes_received = socket.bytes_received;
      if (socket.identity) record.cookie = socket.identity->cookie;
      record.supervisor = supervisor;
      record.netns = netns_texts[located.list];
      record.network_namespace = lists[located.list].label;
    }
  }
  return records;
}

std::vector<KernelSocket> sockets_no_record_holds(const SocketListing& listing,
                                                  const std::vector<PortInfo>& records) {
  // By inode as a number: the records' ids are the inodes in decimal.
  std::unordered_set<std::uint64_t> held;
  held.reserve(records.size());
  for (const PortInfo& record : records) {
    if (const auto inode = parse_unsigned<std::uint64_t>(record.socket_id)) held.insert(*inode);
  }
  std::vector<KernelSocket> unheld;
  for (const ListedSocket& listed : listing.listed) {
    if (listed.inode == 0 || held.contains(listed.inode)) continue;
    if (auto socket = kernel_socket(listed)) unheld.push_back(std::move(*socket));
  }
  for (const KernelSocket& socket : listing.written) {
    const auto inode = parse_unsigned<std::uint64_t>(socket.socket_id);
    if (!inode || !held.contains(*inode)) unheld.push_back(socket);
  }
  name_owners(unheld);
  return unheld;
}

NetworkNamespace name_namespace(std::uint64_t netns, const std::vector<const SocketOwner*>& members,
                                const std::vector<NamedNamespace>& named,
                                const ContainerNames& container_names) {
  using Kind = NetworkNamespace::Kind;
  // A pod's containers share its namespace: the pod is what it belongs to.
  for (const SocketOwner* member : members) {
    // cppcheck-suppress useStlAlgorithm
    if (!member->pod.empty()) return {Kind::pod, member->pod, member->pod};
  }
  for (const SocketOwner* member : members) {
    const auto& supervisor = member->supervisor;
    if (!supervisor || supervisor->kind != Supervisor::Kind::container) continue;
    const auto found = container_names.find({supervisor->runtime, supervisor->id});
    const std::string& name =
        found != container_names.end() && !found->second.empty() ? found->second : supervisor->id;
    return {Kind::container, name, supervisor->id};
  }
  for (const NamedNamespace& entry : named) {
    // cppcheck-suppress useStlAlgorithm
    if (entry.netns == netns) return {Kind::named, entry.name, entry.name};
  }
  // A unit whose processes live in a network of their own (PrivateNetwork=).
  for (const SocketOwner* member : members) {
    const auto& supervisor = member->supervisor;
    if (supervisor && (supervisor->kind == Supervisor::Kind::service ||
                       supervisor->kind == Supervisor::Kind::user_service)) {
      return {Kind::service, supervisor->unit, supervisor->unit};
    }
  }
  const std::string inode = std::to_string(netns);
  return {Kind::other, inode, inode};
}

}  // namespace tidewatch
