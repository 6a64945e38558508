/*
 * Checks the arguments of the two commands the window shell answers itself and turns them into
 * ready text, without touching a file or the clipboard. decode_save_list validates the format and
 * the whole record list first, then either dumps the records as JSON or builds a heading and rows
 * from kColumns for csv_text. decode_copy_text accepts one string of limited size. Both report a
 * problem as text built by `invalid`, so a shell can act on a success without checking the
 * arguments again.
 */
#include "page_call/shell_requests.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include "text/csv.hpp"

namespace tidewatch {
namespace {

// `key` serves twice: it finds the cell in a record and the translated title in the page's
// "headers" object.
struct Column {
  std::string_view key;
  std::string_view title;  // in English, when the page sends none
};

// New columns go after the old ones, so that a sheet that reads a saved
// list by column place still finds each one where it was.
constexpr std::array<Column, 10> kColumns = {{
    {"port", "Port"},
    {"protocol", "Protocol"},
    {"pid", "PID"},
    {"process_name", "Process"},
    {"command", "Command"},
    {"state", "State"},
    {"local_address", "Local address"},
    {"remote_address", "Remote address"},
    {"bytes_sent", "Sent"},
    {"bytes_received", "Received"},
}};

// For example, save_list, headers and a problem text give: invalid args `headers` for command
// `save_list`: expected an object of titles.
std::string invalid(std::string_view command, std::string_view key, std::string_view problem) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(problem);
}

// A record's member as a cell: text as it is, numbers in decimal, nothing
// for null or a missing member, anything else as its JSON.
std::string cell_of(const nlohmann::json& record, std::string_view key) {
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return {};
  if (found->is_string()) return found->get<std::string>();
  // The indent of -1 keeps the value on one line. The replace handler substitutes bytes that are
  // not valid UTF-8, where the default one would throw.
  return found->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Expected<SaveListRequest, std::string> decode_save_list(const nlohmann::json& arguments) {
  using Result = Expected<SaveListRequest, std::string>;
  static const nlohmann::json kNoArguments = nlohmann::json::object();
  // Arguments that are no object, null for instance, are read as an empty object, so they are
  // rejected for the missing `format`. The empty object is static because `object` is a reference
  // to it.
  const nlohmann::json& object = arguments.is_object() ? arguments : kNoArguments;

  const auto format = object.find("format");
  if (format == object.end()) {
    return Result::failure(
        invalid(kSaveListCommand, "format", "missing; expected \"csv\" or \"json\""));
  }
  if (!format->is_string() || (*format != "csv" && *format != "json")) {
    return Result::failure(invalid(kSaveListCommand, "format",
                                   "expected \"csv\" or \"json\", found " + format->dump()));
  }
  const auto records = object.find("records");
  if (records == object.end() || !records->is_array()) {
    return Result::failure(invalid(kSaveListCommand, "records", "expected an array of records"));
  }
  // The size is checked before the loop below, so an oversized list is refused without a walk
  // through it. Exactly kMaxSavedRecords still passes.
  if (records->size() > kMaxSavedRecords) {
    return Result::failure(invalid(kSaveListCommand, "records",
                                   "more than " + std::to_string(kMaxSavedRecords) + " records"));
  }
  // One bad record refuses the whole list, so no partial file is produced. The index in the text
  // counts from zero: a bad second record is "record 1".
  for (std::size_t i = 0; i < records->size(); ++i) {
    if (!(*records)[i].is_object()) {
      return Result::failure(invalid(kSaveListCommand, "records",
                                     "record " + std::to_string(i) + " is not an object"));
    }
  }

  // JSON returns before "headers" is looked at, so malformed titles matter only for CSV. Members
  // outside kColumns are kept here, while CSV drops them.
  if (*format == "json") {
    return SaveListRequest{
        .content = records->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
        .suggested_name = "tidewatch-ports.json"};
  }

  std::vector<std::string> heading;
  const auto headers = object.find("headers");
  const bool has_headers = headers != object.end() && !headers->is_null();
  if (has_headers && !headers->is_object()) {
    return Result::failure(invalid(kSaveListCommand, "headers", "expected an object of titles"));
  }
  // Each title falls back on its own: {"port":"Puerto"} changes the first heading and leaves the
  // other nine in English. A title that is not a string is ignored, not rejected.
  for (const Column& column : kColumns) {
    std::string title(column.title);
    if (has_headers) {
      const auto given = headers->find(column.key);
      if (given != headers->end() && given->is_string()) title = given->get<std::string>();
    }
    heading.push_back(std::move(title));
  }
  std::vector<std::vector<std::string>> rows;
  // One more than the records, for the heading row.
  rows.reserve(records->size() + 1);
  rows.push_back(std::move(heading));
  std::transform(
      records->begin(), records->end(), std::back_inserter(rows), [](const nlohmann::json& record) {
        std::vector<std::string> row;
        row.reserve(kColumns.size());
        // A row gets one cell for each column, empty when the record lacks the member, so cells
        // stay under their headings.
        std::transform(kColumns.begin(), kColumns.end(), std::back_inserter(row),
                       [&record](const Column& column) { return cell_of(record, column.key); });
        return row;
      });
  return SaveListRequest{.content = csv_text(rows), .suggested_name = "tidewatch-ports.csv"};
}

Expected<std::string, std::string> decode_copy_text(const nlohmann::json& arguments) {
  using Result = Expected<std::string, std::string>;
  // find is called on an object only; for other values the end iterator stands in, and the next
  // test rejects them as missing.
  const auto text = arguments.is_object() ? arguments.find("text") : arguments.end();
  if (!arguments.is_object() || text == arguments.end()) {
    return Result::failure(invalid(kCopyTextCommand, "text", "missing; expected a string"));
  }
  if (!text->is_string()) {
    return Result::failure(invalid(kCopyTextCommand, "text",
                                   "expected a string, found " + std::string(text->type_name())));
  }
  // Taken by reference so that an oversized text is measured without being copied. The limit
  // counts bytes, not characters: 1048576 bytes pass, one more is refused, and an empty string is
  // accepted.
  const auto& value = text->get_ref<const std::string&>();
  if (value.size() > kMaxCopiedBytes) {
    return Result::failure(invalid(kCopyTextCommand, "text",
                                   "more than " + std::to_string(kMaxCopiedBytes) + " bytes"));
  }
  return value;
}

}  // namespace tidewatch
