#include "port_scanner/kernel_scanner.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>

#include "port_scanner/run_beside.hpp"
#include "text/utf8.hpp"

namespace tidewatch {
namespace {

std::string cannot_list(const SystemError& error) {
  return "cannot list the kernel's sockets: " + error.describe();
}

}  // namespace

PortScan KernelScanner::scan(KernelLists lists) {
  using Listing = Expected<SocketListing, SystemError>;
  const auto list = [this] { return platform_.sockets.look()->listing(); };
  const auto own = platform_.namespaces.own();
  std::unique_ptr<SocketLook> before_look;
  std::future<Listing> before;
  std::future<Listing> after;
  if (lists == KernelLists::before_and_after) {
    // As with lsof: a socket in the list taken before the walk began and in
    // the one begun after it ended existed all through the walk, so no
    // descriptor that holds it can have come or gone unseen.
    before_look = platform_.sockets.look();
    before = run_beside([&before_look] { return before_look->listing(); });
  } else {
    // One list, taken beside the walk: a socket that opened during it has
    // no owner yet, one that closed no longer matters.
    after = run_beside(list);
  }
  auto walked = platform_.owners.walk();
  if (lists == KernelLists::before_and_after) after = run_beside(list);
  Listing listed_after = after.get();
  Listing listed_before = before.valid() ? before.get() : Listing(SocketListing{});

  const auto failed = [lists](std::string text) {
    const SocketListResult none(std::vector<KernelSocket>{});
    return PortScan(PortListResult::failure(std::move(text)), none, none, lists);
  };
  if (!walked) return failed("cannot read the process table: " + walked.error().describe());
  if (!listed_after) return failed(cannot_list(listed_after.error()));
  if (!listed_before) return failed(cannot_list(listed_before.error()));
  auto joined = join(*walked, own, *listed_after);
  if (!joined) return failed(joined.error());
  // Of the lists, the unlisted sockets need only the sockets no record
  // holds, and only a scan with both lists serves them: kept whole, the
  // lists of 100,000 sockets would stay as long as the answer.
  SocketListResult kept_before(std::vector<KernelSocket>{});
  SocketListResult kept_after(std::vector<KernelSocket>{});
  if (lists == KernelLists::before_and_after) {
    kept_before = sockets_no_record_holds(*listed_before, joined->records);
    kept_after = sockets_no_record_holds(*listed_after, joined->records);
  }
  PortScan scan(std::move(joined->records), std::move(kept_before), std::move(kept_after), lists);
  scan.unlisted_elsewhere = std::move(joined->unlisted_elsewhere);
  return scan;
}

Expected<KernelScanner::Joined, std::string> KernelScanner::join(const OwnerWalk& walk,
                                                                 std::optional<std::uint64_t> own,
                                                                 const SocketListing& own_sockets) {
  // The other namespaces the walk's processes live in, each with them.
  std::map<std::uint64_t, std::vector<const SocketOwner*>> members;
  for (const SocketOwner& owner : walk.owners) {
    if (owner.netns && owner.netns != own) members[*owner.netns].push_back(&owner);
  }
  std::vector<NamedNamespace> named;
  if (!members.empty()) named = platform_.namespaces.named();

  Joined joined;
  std::vector<std::vector<KernelSocket>> held;  // the other namespaces' lists, while joined
  held.reserve(members.size());
  std::vector<NamespaceList> lists;
  lists.push_back({own.value_or(0), &own_sockets.written, {}, &own_sockets.listed});
  for (const auto& [netns, owners] : members) {
    // Any member reaches the namespace; one that has left it since is
    // passed over for the next.
    std::optional<NamespaceSockets> listed;
    for (const SocketOwner* member : owners) {
      auto sockets = platform_.namespaces.list_sockets(netns, member->pid);
      if (sockets) {
        listed = std::move(*sockets);
        break;
      }
    }
    if (!listed) continue;
    ContainerNames names;
    for (const SocketOwner* member : owners) {
      const auto& supervisor = member->supervisor;
      if (supervisor && supervisor->kind == Supervisor::Kind::container) {
        names[{supervisor->runtime, supervisor->id}] =
            container_name(supervisor->runtime, supervisor->id);
      }
    }
    NetworkNamespace label = name_namespace(netns, owners, named, names);
    if (!listed->entered) {
      // Seen from outside only: which process holds which socket there is
      // not this user's to know, so the sockets are told apart, not named.
      const std::string text = std::to_string(netns);
      for (KernelSocket& socket : listed->sockets) {
        joined.unlisted_elsewhere.push_back(UnlistedSocket{
            .port = socket.port,
            .protocol = std::move(socket.protocol),
            .state = std::move(socket.state),
            .local_address = std::move(socket.local_address),
            .remote_address = std::move(socket.remote_address),
            .family = std::move(socket.family),
            .owner = std::move(socket.owner),
            .reason = UnlistedReason::other_namespace,
            .netns = text,
        });
      }
      continue;
    }
    held.push_back(std::move(listed->sockets));
    lists.push_back({netns, &held.back(), SharedNamespace(std::move(label))});
  }
  joined.records = join_socket_owners(walk.owners, lists);
  if (!own) {
    // Without our own namespace's inode the records of it say nothing.
    for (PortInfo& record : joined.records) {
      if (!record.network_namespace) record.netns.reset();
    }
  }
  mark_socket_activation(joined.records);
  return joined;
}

PortListResult KernelScanner::holders(std::uint16_t port, const NamespaceChoice& where) {
  PortScan scanned = scan(KernelLists::one);
  if (!scanned) return PortListResult::failure(scanned.error());
  std::vector<PortInfo> records = std::move(*scanned);
  const auto own = platform_.namespaces.own();
  const std::optional<std::string> own_text =
      own ? std::optional(std::to_string(*own)) : std::nullopt;
  std::erase_if(records, [&](const PortInfo& record) {
    if (local_port(record.local_address) != port) return true;
    if (where.all) return false;
    if (where.netns && where.netns != own_text) return record.netns != where.netns;
    return static_cast<bool>(record.network_namespace);
  });
  return records;
}

std::string KernelScanner::container_name(const std::string& runtime, const std::string& id) {
  // Only the runtimes whose `inspect` names a container by a short id, and
  // only a system one: a rootless runtime answers only to its own user.
  if (runtime != "docker" && runtime != "podman") return {};
  const std::lock_guard lock(names_mutex_);
  const auto [entry, inserted] = container_names_.try_emplace({runtime, id});
  if (!inserted) return entry->second;
  std::string output;
  const auto ran = platform_.runner.run(
      runtime, {"inspect", "--format", "{{.Name}}", "--", id},
      [&output](std::string_view piece) { output.append(piece); },
      RunLimits{.time_limit = std::chrono::seconds(2),
                .output_limit = 4096,
                .stop = limits_.stop,
                .input = {}});
  if (!ran || ran->signal || ran->exit_status != 0) return {};
  // docker writes "/web-1", podman "web-1"; one line either way.
  std::string_view name(output);
  name = name.substr(0, name.find('\n'));
  if (name.starts_with('/')) name.remove_prefix(1);
  std::string repaired;
  entry->second = shorten_utf8(valid_utf8(name, repaired), 128);
  return entry->second;
}

}  // namespace tidewatch
