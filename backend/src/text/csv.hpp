#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tidewatch {

// One table as CSV text (RFC 4180) for spreadsheets: UTF-8 with a
// byte-order mark, so that they read Chinese as Chinese; rows ended by CR LF;
// a cell in double quotes when it holds a comma, a double quote (doubled), a
// line feed or a carriage return. A cell that begins with "=", "+", "-",
// "@", a tab or a carriage return gets a "'" in front, so that no
// spreadsheet runs it as a formula. Bytes that are not UTF-8 become U+FFFD.
std::string csv_text(const std::vector<std::vector<std::string>>& rows);

// One cell as csv_text writes it.
std::string csv_cell(std::string_view text);

}  // namespace tidewatch
