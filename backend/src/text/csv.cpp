/*
 * Builds CSV text from rows of cells: csv_text joins them, while csv_cell repairs, guards and
 * quotes each cell on its own.
 */
#include "text/csv.hpp"

#include "text/utf8.hpp"

namespace tidewatch {

std::string csv_cell(std::string_view text) {
  std::string repaired;
  const std::string_view valid = valid_utf8(text, repaired);
  std::string cell;
  cell.reserve(valid.size() + 3);
  if (!valid.empty() && (valid.front() == '=' || valid.front() == '+' || valid.front() == '-' ||
                         valid.front() == '@' || valid.front() == '\t' || valid.front() == '\r')) {
    cell += '\'';
  }
  cell.append(valid);
  // Quoting comes after the guard, so the guard stays inside the quotes: =A1,B1 first becomes
  // '=A1,B1 and then, because of its comma, "'=A1,B1".
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string csv_text(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "\xEF\xBB\xBF";
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      out += csv_cell(row[i]);
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace tidewatch
