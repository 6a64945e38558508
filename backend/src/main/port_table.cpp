#include "main/port_table.hpp"

#include <algorithm>

#include "platform/supervisor.hpp"
#include "text/printable.hpp"

namespace tidewatch {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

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

std::string protocol_column(std::string_view protocol, std::string_view family) {
  std::string text(protocol);
  if (family == "IPv6") text += '6';
  return text;
}

}  // namespace

Row heading_row() {
  return {Cell("PROTO", kTableBold),
          Cell("LOCAL ADDRESS", kTableBold),
          Cell("REMOTE ADDRESS", kTableBold),
          Cell("STATE", kTableBold),
          Cell("PID", kTableBold),
          Cell("PROCESS", kTableBold),
          Cell("SUPERVISOR", kTableBold)};
}

Row record_row(const PortInfo& record) {
  return {Cell(protocol_column(record.protocol, record.family)),
          Cell(printable(record.local_address)),
          Cell(record.remote_address ? printable(*record.remote_address) : "-"),
          Cell(printable(record.state), record.state == "LISTEN" ? kTableGreen : ""),
          Cell(std::to_string(record.pid)),
          Cell(printable(record.process_name)),
          Cell(supervisor_column(record.supervisor))};
}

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

void append_coloured(std::string& out, std::string_view text, std::string_view colour,
                     bool use_colour) {
  if (use_colour && !colour.empty()) {
    out.append(colour).append(text).append(kReset);
  } else {
    out.append(text);
  }
}

AlignedTable::AlignedTable(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    for (std::size_t column = 0; column < kTableColumns; ++column) {
      widths_[column] = std::max(widths_[column], display_width(row[column].text()));
    }
  }
}

void AlignedTable::append_row(std::string& out, const Row& row, bool colour) const {
  for (std::size_t column = 0; column < kTableColumns; ++column) {
    append_coloured(out, row[column].text(), row[column].colour(), colour);
    // No padding after the last cell: a line ends where its text does.
    if (column + 1 == kTableColumns) break;
    out.append(widths_[column] - display_width(row[column].text()) + 2, ' ');
  }
  out += '\n';
}

}  // namespace tidewatch
