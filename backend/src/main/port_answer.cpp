#include "main/port_answer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "commands/why_port.hpp"
#include "main/port_table.hpp"
#include "main/why_answer.hpp"
#include "port_scanner/port_scanner.hpp"
#include "text/printable.hpp"

namespace tidewatch {
namespace {

// The records whose local port is `port`. The one place to change for a
// scan that asks lsof about the one port instead of filtering the full list.
std::vector<PortInfo> holders_of(const std::vector<PortInfo>& scanned, std::uint16_t port) {
  std::vector<PortInfo> records;
  for (const PortInfo& record : scanned) {
    if (local_port(record.local_address) == port) records.push_back(record);
  }
  return records;
}

// Waits for peers on the port rather than talking to one: a TCP listener,
// or a UDP socket bound without a peer.
bool is_listener(const PortInfo& record) {
  return record.state == "LISTEN" || (record.protocol == "UDP" && !record.remote_address);
}

// "TCP and UDP", "root and postgres": the distinct values in first-seen order.
std::string join_distinct(const std::vector<std::string>& values) {
  std::vector<std::string> distinct;
  for (const std::string& value : values) {
    if (std::find(distinct.begin(), distinct.end(), value) == distinct.end())
      distinct.push_back(value);
  }
  std::string text;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (i > 0) text += i + 1 == distinct.size() ? " and " : ", ";
    text += distinct[i];
  }
  return text;
}

// One line for the sockets of one reason: "port 5432 (TCP, user postgres):
// held by another user's process (run as administrator to see which)".
void append_unlisted_line(std::string& out, std::uint16_t port,
                          const std::vector<UnlistedSocket>& sockets, UnlistedReason reason,
                          bool also, bool colour) {
  std::vector<std::string> protocols;
  std::vector<std::string> owners;
  for (const UnlistedSocket& socket : sockets) {
    if (socket.reason != reason) continue;
    protocols.push_back(socket.protocol);
    owners.push_back(printable(socket.owner));
  }
  if (protocols.empty()) return;
  const std::string users = join_distinct(owners);
  std::string line = "port " + std::to_string(port) + " (" + join_distinct(protocols) + ", " +
                     (users.find(" and ") != std::string::npos ? "users " : "user ") + users +
                     "): " + (also ? "also " : "");
  line += reason == UnlistedReason::other_user
              ? "held by another user's process (run as administrator to see which)"
              : "held by a process out of sight here (in another PID namespace, such as a "
                "container's)";
  append_coloured(out, line, kTableYellow, colour);
  out += '\n';
}

}  // namespace

Expected<PortHolders, std::string> find_port_holders(Platform& platform, SharedScan& shared_scan,
                                                     std::uint16_t port) {
  // As get_unlisted_sockets does: only a socket in the kernel's lists both
  // just before lsof started and just after it had looked at every process,
  // and not in the scan, is someone else's. The scan takes both lists.
  return find_port_holders(platform, shared_scan.scan(KernelLists::before_and_after), port);
}

Expected<PortHolders, std::string> find_port_holders(Platform& platform,
                                                     const SharedScan::Result& scanned,
                                                     std::uint16_t port) {
  using Result = Expected<PortHolders, std::string>;
  if (!*scanned) return Result::failure(scanned->error());
  // The earlier list's failure first, should both have failed.
  const SocketListResult& list =
      scanned->sockets_before ? scanned->sockets_after : scanned->sockets_before;
  if (!list) return Result::failure("Failed to list sockets: " + list.error().describe());
  std::vector<PortInfo> records = holders_of(**scanned, port);
  const auto elsewhere =
      std::stable_partition(records.begin(), records.end(),
                            [](const PortInfo& record) { return !record.network_namespace; });
  std::vector<PortInfo> in_other_namespaces(std::make_move_iterator(elsewhere),
                                            std::make_move_iterator(records.end()));
  records.erase(elsewhere, records.end());
  std::vector<KernelSocket> after;
  std::copy_if(
      scanned->sockets_after->begin(), scanned->sockets_after->end(), std::back_inserter(after),
      [port](const KernelSocket& socket) { return local_port(socket.local_address) == port; });

  PortHolders holders;
  holders.unlisted = find_unlisted_sockets(*scanned->sockets_before, after, records,
                                           platform.sockets.viewer_uid());
  holders.records = std::move(records);
  std::stable_partition(holders.records.begin(), holders.records.end(), is_listener);
  holders.elsewhere = std::move(in_other_namespaces);
  // Each namespace's holders together, listeners first, in the order the
  // scan met the namespaces.
  std::vector<std::string> met;
  for (const PortInfo& record : holders.elsewhere) {
    if (std::find(met.begin(), met.end(), *record.netns) == met.end()) met.push_back(*record.netns);
  }
  std::stable_sort(holders.elsewhere.begin(), holders.elsewhere.end(),
                   [&met](const PortInfo& a, const PortInfo& b) {
                     const auto at = [&met](const PortInfo& record) {
                       return std::find(met.begin(), met.end(), *record.netns) - met.begin();
                     };
                     if (at(a) != at(b)) return at(a) < at(b);
                     return is_listener(a) && !is_listener(b);
                   });
  return holders;
}

std::string format_port_table(std::uint16_t port, const PortHolders& holders, bool colour) {
  std::string out;
  // One alignment for the rows here and elsewhere, so they read as one table.
  std::vector<Row> rows;
  if (!holders.records.empty() || !holders.elsewhere.empty()) rows.push_back(heading_row());
  rows.reserve(holders.records.size() + holders.elsewhere.size() + 1);
  std::transform(holders.records.begin(), holders.records.end(), std::back_inserter(rows),
                 record_row);
  std::transform(holders.elsewhere.begin(), holders.elsewhere.end(), std::back_inserter(rows),
                 record_row);
  const AlignedTable table(rows);
  const auto append_row = [&](const Row& row) { table.append_row(out, row, colour); };

  std::size_t next = 0;
  if (!holders.held()) {
    out = "nothing holds port " + std::to_string(port) +
          (holders.elsewhere.empty() ? "\n" : " in this network namespace\n");
  } else {
    for (; next <= holders.records.size() && next < rows.size(); ++next) append_row(rows[next]);
    const bool also = !holders.records.empty();
    append_unlisted_line(out, port, holders.unlisted, UnlistedReason::other_user, also, colour);
    append_unlisted_line(out, port, holders.unlisted, UnlistedReason::out_of_sight, also, colour);
  }
  if (holders.elsewhere.empty()) return out;
  if (next == 0) append_row(rows[next++]);  // the heading, when nothing here came before
  const std::string* shown = nullptr;
  for (const PortInfo& record : holders.elsewhere) {
    if (shown == nullptr || *shown != *record.netns) {
      shown = &*record.netns;
      append_coloured(out,
                      "port " + std::to_string(port) + " in " +
                          namespace_words(*record.network_namespace) + " (" +
                          printable(record.network_namespace->id) + "):",
                      kTableYellow, colour);
      out += '\n';
    }
    append_row(rows[next++]);
  }
  return out;
}

bool wants_colour(int fd) {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  return ::isatty(fd) == 1;
}

int answer_port(Platform& platform, std::uint16_t port, bool json, bool colour, std::ostream& out,
                std::ostream& err) {
  SharedScan shared_scan(platform);
  // Kept for the line on why a server cannot bind it, which reads the same scan.
  const SharedScan::Result scanned = shared_scan.scan(KernelLists::before_and_after);
  const auto holders = find_port_holders(platform, scanned, port);
  if (!holders) {
    err << "tidewatch: " << printable(holders.error()) << '\n';
    return kPortAnswerFailed;
  }
  if (json) {
    out << to_json(holders->records) << '\n';
    // The array holds only records with a process; a script still learns
    // from the status that the port is taken, and a person why here.
    if (!holders->unlisted.empty()) {
      PortHolders unlisted_only;
      unlisted_only.unlisted = holders->unlisted;
      err << format_port_table(port, unlisted_only, false);
    }
  } else {
    out << format_port_table(port, *holders, colour);
    // No process here holds it: say what keeps a server from binding it
    // anyway, or where its traffic goes.
    if (holders->records.empty()) {
      if (const auto why = why_port(platform, scanned, port, std::nullopt)) {
        if (const std::string note = why_note(*why); !note.empty()) out << note << '\n';
      }
    }
  }
  out.flush();
  return holders->held() ? kPortHeld : kPortFree;
}

int answer_remote_port(SshTransport& transport, const RemoteTarget& target, std::uint16_t port,
                       bool json, bool colour, std::ostream& out, std::ostream& err) {
  const auto records = scan_remote_port_holders(transport, target, port);
  if (!records) {
    err << "tidewatch: " << printable(records.error()) << '\n';
    return kPortAnswerFailed;
  }
  PortHolders holders;
  holders.records = *records;
  std::stable_partition(holders.records.begin(), holders.records.end(), is_listener);
  out << (json ? to_json(holders.records) + "\n" : format_port_table(port, holders, colour));
  out.flush();
  return holders.held() ? kPortHeld : kPortFree;
}

}  // namespace tidewatch
