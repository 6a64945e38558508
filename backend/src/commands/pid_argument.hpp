#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/pid.hpp"
#include "platform/process_table.hpp"

namespace tidewatch {

// A value as a JSON reader names it when it did not expect it: string "42",
// integer `5`, null, sequence, map, ...
std::string describe_json_value(const nlohmann::json& value);

// Reads the `pid` member of a command's argument object: a whole JSON number
// from 0 to 4294967295. On failure, the full text the page receives:
//   invalid args `pid` for command `NAME`: DESCRIPTION
Expected<Pid, std::string> decode_pid_argument(const nlohmann::json& arguments,
                                               std::string_view command);

// Reads the `port` member: a whole JSON number from 1 to 65535. On failure,
// the full text the page receives:
//   invalid args `port` for command `NAME`: DESCRIPTION
Expected<std::uint16_t, std::string> decode_port_argument(const nlohmann::json& arguments,
                                                          std::string_view command);

// Reads the optional `since` member of get_port_changes: a whole JSON number
// from 0 to 2^64 - 1, or absent or null for none. On failure, the full text
// the page receives:
//   invalid args `since` for command `NAME`: DESCRIPTION
Expected<std::optional<std::uint64_t>, std::string> decode_since_argument(
    const nlohmann::json& arguments, std::string_view command);

// Reads the optional member `name`: a JSON string, or absent or null for
// none. On failure, the full text the page receives:
//   invalid args `NAME` for command `COMMAND`: DESCRIPTION
Expected<std::optional<std::string>, std::string> decode_optional_string_argument(
    const nlohmann::json& arguments, std::string_view command, std::string_view name);

// Reads the optional `host` member: a JSON string, or absent or null for
// this computer. On failure, the full text the page receives:
//   invalid args `host` for command `NAME`: DESCRIPTION
Expected<std::optional<std::string>, std::string> decode_host_argument(
    const nlohmann::json& arguments, std::string_view command);

// Reads the optional `start_time` member: a JSON string, or absent or null
// for none. On failure, the full text the page receives:
//   invalid args `start_time` for command `NAME`: DESCRIPTION
Expected<std::optional<StartTime>, std::string> decode_start_time_argument(
    const nlohmann::json& arguments, std::string_view command);

}  // namespace tidewatch
