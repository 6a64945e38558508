#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "port_scanner/port_info.hpp"

namespace tidewatch {

// The ANSI colours of the port table on a terminal.
inline constexpr std::string_view kTableBold = "\x1b[1m";
inline constexpr std::string_view kTableGreen = "\x1b[32m";
inline constexpr std::string_view kTableYellow = "\x1b[33m";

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

inline constexpr std::size_t kTableColumns = 7;
using Row = std::array<Cell, kTableColumns>;

// PROTO, LOCAL ADDRESS, REMOTE ADDRESS, STATE, PID, PROCESS, SUPERVISOR.
Row heading_row();

// One record's cells, names made printable so a process cannot send escape
// sequences to the terminal through them.
Row record_row(const PortInfo& record);

// "container web-1", "network namespace twtest", …: where a record's socket lives.
std::string namespace_words(const NetworkNamespace& where);

// `text` in `colour` when `use_colour` and there is one, else as it is.
void append_coloured(std::string& out, std::string_view text, std::string_view colour,
                     bool use_colour);

// Rows aligned in columns as wide as their widest cell, in a terminal's
// columns: one alignment for all the rows, so rows written apart, between
// other lines, still read as one table.
class AlignedTable {
 public:
  explicit AlignedTable(const std::vector<Row>& rows);

  // `row` and a newline, its cells padded to the columns' widths.
  void append_row(std::string& out, const Row& row, bool colour) const;

 private:
  std::array<std::size_t, kTableColumns> widths_{};
};

}  // namespace tidewatch
