#include "commands/why_port.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <vector>

#include "port_reasons/nft_forwards.hpp"
#include "port_scanner/port_scanner.hpp"
#include "port_scanner/unlisted_sockets.hpp"

namespace tidewatch {
namespace {

// A ruleset of many thousand rules (Kubernetes' services) is a few MiB.
constexpr std::size_t kMaxRulesetBytes = std::size_t{64} * 1024 * 1024;
constexpr std::chrono::seconds kRulesetTimeLimit{10};

bool is_listener(const PortInfo& record) {
  return record.state == "LISTEN" || (record.protocol == "UDP" && !record.remote_address);
}

bool wanted(const std::optional<std::string>& protocol, std::string_view record_protocol) {
  return !protocol || *protocol == record_protocol;
}

// "10.0.0.2" from "10.0.0.2:80", "::1" from "[::1]:80"; "*" for any address.
std::string_view host_of(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  std::string_view host = address.substr(0, colon == std::string_view::npos ? 0 : colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

bool is_any_host(std::string_view host) { return host == "*" || host == "::" || host == "0.0.0.0"; }

// The listener a forward's traffic reaches: one bound to the target address
// itself, else the only one on any address at that port; nothing when none
// is, or several namespaces have one and the scan cannot tell whose address
// the target is.
std::optional<PortInfo> listener_at(const std::vector<PortInfo>& records, const Forward& forward) {
  const PortInfo* on_any = nullptr;
  std::set<std::optional<std::string>> namespaces;
  for (const PortInfo& record : records) {
    if (!is_listener(record) || local_port(record.local_address) != forward.target_port) continue;
    const std::string_view host = host_of(record.local_address);
    if (host == forward.target_address) return record;
    if (is_any_host(host)) {
      if (on_any == nullptr) on_any = &record;
      namespaces.insert(record.netns);
    }
  }
  if (namespaces.size() == 1) return *on_any;
  return std::nullopt;
}

void read_forwards(Platform& platform, const std::vector<PortInfo>& records, WhyPort& why) {
  if (platform.sockets.viewer_uid() != 0) {
    why.forwards_error = "reading the firewall's rules needs administrator rights";
    return;
  }
  std::string ruleset;
  RunLimits limits;
  limits.time_limit = kRulesetTimeLimit;
  limits.output_limit = kMaxRulesetBytes;
  const auto ran = platform.runner.run(
      "nft", {"-j", "list", "ruleset"},
      [&ruleset](std::string_view piece) { ruleset.append(piece); }, limits);
  if (!ran) {
    switch (ran.error().kind) {
      case RunFailure::Kind::system_error:
        why.forwards_error = ran.error().system.code == ENOENT
                                 ? "nft is not installed (" + ran.error().system.describe() + ")"
                                 : "cannot run nft: " + ran.error().system.describe();
        break;
      case RunFailure::Kind::timed_out:
        why.forwards_error = "nft did not finish within 10 s";
        break;
      case RunFailure::Kind::output_too_large:
        why.forwards_error = "nft wrote more than 64 MiB";
        break;
      case RunFailure::Kind::stopped:
        why.forwards_error = "stopped as the application closes";
        break;
    }
    return;
  }
  if (ran->signal || ran->exit_status != 0) {
    why.forwards_error = "nft exited with status " + std::to_string(ran->exit_status) +
                         (ran->first_error_line.empty() ? "" : ": " + ran->first_error_line);
    return;
  }
  auto parsed = parse_nft_forwards(ruleset, why.port, why.protocol);
  if (!parsed) {
    why.forwards_error = parsed.error();
    return;
  }
  for (Forward& forward : parsed->forwards) forward.listener = listener_at(records, forward);
  why.forwards = std::move(parsed->forwards);
  why.forwards_unread = parsed->unread;
}

void try_binds(PortProbe& probe, WhyPort& why) {
  struct Try {
    bool udp;
    bool ipv6;
    bool reuse;
  };
  constexpr std::array<Try, 6> kTries{{{false, false, false},
                                       {false, false, true},
                                       {false, true, false},
                                       {false, true, true},
                                       {true, false, false},
                                       {true, true, false}}};
  for (const Try& attempt : kTries) {
    const std::string protocol = attempt.udp ? "UDP" : "TCP";
    if (!wanted(why.protocol, protocol)) continue;
    why.bind.push_back(BindResult{
        .protocol = protocol,
        .address = attempt.ipv6 ? "[::]" : "0.0.0.0",
        .reuse_address = attempt.reuse,
        .error = probe.try_bind(attempt.udp, attempt.ipv6, attempt.reuse, why.port),
    });
  }
}

}  // namespace

Expected<WhyPort, std::string> why_port(Platform& platform, SharedScan& shared_scan,
                                        std::uint16_t port,
                                        const std::optional<std::string>& protocol) {
  // Both of the kernel's lists, as for get_unlisted_sockets: a socket in
  // both that no descriptor holds lasted through the whole look.
  return why_port(platform, shared_scan.scan(KernelLists::before_and_after), port, protocol);
}

Expected<WhyPort, std::string> why_port(Platform& platform, const SharedScan::Result& scanned,
                                        std::uint16_t port,
                                        const std::optional<std::string>& protocol) {
  using Result = Expected<WhyPort, std::string>;
  if (!*scanned) return Result::failure(scanned->error());
  const SocketListResult& list =
      scanned->sockets_before ? scanned->sockets_after : scanned->sockets_before;
  if (!list) return Result::failure("Failed to list sockets: " + list.error().describe());

  WhyPort why;
  why.port = port;
  why.protocol = protocol;
  for (const PortInfo& record : **scanned) {
    if (local_port(record.local_address) != port || !wanted(protocol, record.protocol)) continue;
    (record.network_namespace ? why.elsewhere : why.holders).push_back(record);
  }
  std::stable_partition(why.holders.begin(), why.holders.end(), is_listener);
  std::stable_partition(why.elsewhere.begin(), why.elsewhere.end(), is_listener);

  std::vector<KernelSocket> after;
  std::copy_if(scanned->sockets_after->begin(), scanned->sockets_after->end(),
               std::back_inserter(after), [&](const KernelSocket& socket) {
                 return local_port(socket.local_address) == port &&
                        wanted(protocol, socket.protocol);
               });
  for (const UnlistedSocket& socket : find_unlisted_sockets(
           *scanned->sockets_before, after, why.holders, platform.sockets.viewer_uid())) {
    // The unlisted rule's owner for another user's socket; for the others,
    // whether any process could be out of the scan's sight.
    const auto kernel = std::find_if(after.begin(), after.end(), [&](const KernelSocket& k) {
      return k.local_address == socket.local_address && k.protocol == socket.protocol &&
             k.family == socket.family && k.remote_address == socket.remote_address;
    });
    UnownedSocket::Reason reason = UnownedSocket::Reason::another_user;
    if (socket.reason != UnlistedReason::other_user) {
      reason = kernel != after.end() && platform.port_probe.sees_processes_of(kernel->uid)
                   ? UnownedSocket::Reason::no_process
                   : UnownedSocket::Reason::out_of_sight;
    }
    why.unowned.push_back(UnownedSocket{.protocol = socket.protocol,
                                        .state = socket.state,
                                        .local_address = socket.local_address,
                                        .owner = socket.owner,
                                        .reason = reason});
  }

  if (wanted(protocol, "TCP")) {
    auto closing = platform.port_probe.closing_sockets(port);
    if (closing) {
      why.closing = summarize_closing(*closing);
    } else {
      why.closing_error = closing.error().describe();
    }
  }
  read_forwards(platform, **scanned, why);

  why.unprivileged_port_start = platform.port_probe.unprivileged_port_start();
  why.privileged = why.unprivileged_port_start && port < *why.unprivileged_port_start &&
                   !platform.port_probe.may_bind_privileged();
  if (const auto reserved = platform.port_probe.reserved_ports()) {
    why.reserved = port_in_list(*reserved, port);
  }
  try_binds(platform.port_probe, why);
  return why;
}

}  // namespace tidewatch
