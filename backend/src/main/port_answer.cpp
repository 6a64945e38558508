#include "main/port_answer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "commands/why_port.hpp"
#include "main/why_answer.hpp"
#include "platform/supervisor.hpp"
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

// East Asian wide and full-width characters, which a terminal draws in two
// columns: Chinese process names must not push the columns after them.
bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const auto [c, length] = character_at(text, offset);
    width += is_wide(c) ? 2 : 1;
    offset += length;
  }
  return width;
}

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

// One cell of the table: its text, and the colour it has on a terminal.
class Cell {
 public:
  explicit Cell(std::string text, std::string_view colour = {})
      : text_(std::move(text)), colour_(colour) {}
  const std::string& text() const { return text_; }
  std::string_view colour() const { return colour_; }

 private:
  std::string text_;
  std::string_view colour_;  // empty: none
};

constexpr std::size_t kColumns = 7;
using Row = std::array<Cell, kColumns>;

Row heading_row() {
  return {Cell("PROTO", kBold),     Cell("LOCAL ADDRESS", kBold), Cell("REMOTE ADDRESS", kBold),
          Cell("STATE", kBold),     Cell("PID", kBold),           Cell("PROCESS", kBold),
          Cell("SUPERVISOR", kBold)};
}

// What would start the process again after a kill, in a few words:
// "nginx.service", "docker 3f4e2b1a9c8d", "pipewire.service (user 1000)";
// "-" where nothing is known.
std::string supervisor_column(const SharedValue<Supervisor>& supervisor) {
  if (!supervisor) return "-";
  std::string text;
  switch (supervisor->kind) {
    case Supervisor::Kind::container: text = supervisor->runtime + ' ' + supervisor->id; break;
    case Supervisor::Kind::socket:
      // pid 1 listens for a service it starts on demand; which socket unit
      // is not always known.
      text = supervisor->unit.empty() ? "socket activation" : supervisor->unit;
      break;
    case Supervisor::Kind::service:
      text = supervisor->unit;
      if (!supervisor->socket_unit.empty()) text += " + " + supervisor->socket_unit;
      break;
    case Supervisor::Kind::user_service:
    case Supervisor::Kind::scope: text = supervisor->unit; break;
  }
  if (supervisor->uid) text += " (user " + std::to_string(*supervisor->uid) + ")";
  return printable(text);
}

void append_coloured(std::string& out, std::string_view text, std::string_view colour,
                     bool use_colour) {
  if (use_colour && !colour.empty()) {
    out.append(colour).append(text).append(kReset);
  } else {
    out.append(text);
  }
}

std::string protocol_column(std::string_view protocol, std::string_view family) {
  std::string text(protocol);
  if (family == "IPv6") text += '6';
  return text;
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
  append_coloured(out, line, kYellow, colour);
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

namespace {

Row record_row(const PortInfo& record) {
  return {Cell(protocol_column(record.protocol, record.family)),
          Cell(printable(record.local_address)),
          Cell(record.remote_address ? printable(*record.remote_address) : "-"),
          Cell(printable(record.state), record.state == "LISTEN" ? kGreen : ""),
          Cell(std::to_string(record.pid)),
          Cell(printable(record.process_name)),
          Cell(supervisor_column(record.supervisor))};
}

// "container web-1", "network namespace twtest", …: where a record's socket lives.
std::string namespace_words(const NetworkNamespace& where) {
  switch (where.kind) {
    case NetworkNamespace::Kind::container: return "container " + printable(where.name);
    case NetworkNamespace::Kind::pod: return "pod " + printable(where.name);
    case NetworkNamespace::Kind::service: return "service " + printable(where.name);
    case NetworkNamespace::Kind::named:
    case NetworkNamespace::Kind::other: return "network namespace " + printable(where.name);
  }
  return "network namespace " + printable(where.id);
}

}  // namespace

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
  std::array<std::size_t, kColumns> widths{};
  for (const Row& row : rows) {
    for (std::size_t column = 0; column < kColumns; ++column) {
      widths[column] = std::max(widths[column], display_width(row[column].text()));
    }
  }
  const auto append_row = [&](const Row& row) {
    for (std::size_t column = 0; column < kColumns; ++column) {
      append_coloured(out, row[column].text(), row[column].colour(), colour);
      if (column + 1 == kColumns) break;
      out.append(widths[column] - display_width(row[column].text()) + 2, ' ');
    }
    out += '\n';
  };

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
                      kYellow, colour);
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
