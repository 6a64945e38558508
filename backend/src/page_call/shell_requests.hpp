#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tidewatch {

// The two commands the window shell answers itself, as they need its
// window: a save dialog and the clipboard. Their arguments are checked here,
// like every command's, before the shell shows or touches anything.

inline constexpr std::string_view kSaveListCommand = "save_list";
inline constexpr std::string_view kCopyTextCommand = "copy_text";

// The most records one save_list takes: ten times the largest list the page
// has been measured with.
inline constexpr std::size_t kMaxSavedRecords = 1'000'000;
// The most bytes of text one copy_text takes.
inline constexpr std::size_t kMaxCopiedBytes = std::size_t{1} << 20;

// A list to save: the file's whole text and the name the dialog suggests.
struct SaveListRequest {
  std::string content;
  std::string suggested_name;  // "tidewatch-ports.csv" or ".json"
};

// From {"format": "csv"|"json", "records": [...], "headers": {...}}: the
// records as the page shows them, each an object. CSV has the columns port,
// protocol, pid, process_name, command, state, local_address and
// remote_address, under the titles of the optional "headers" object (the
// page's language) or English ones; JSON is the records as given. Fails
// with the text the page shows.
Expected<SaveListRequest, std::string> decode_save_list(const nlohmann::json& arguments);

// From {"text": "..."}: the text to put on the clipboard.
Expected<std::string, std::string> decode_copy_text(const nlohmann::json& arguments);

}  // namespace tidewatch
