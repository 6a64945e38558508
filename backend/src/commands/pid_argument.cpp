/*
 * Checks single members of a command's argument object and words the errors for those that do not
 * fit. The pid and port decoders share one range check, the port one narrowing it further, and the
 * two optional text decoders are one generic function under fixed names. Required members fail
 * when absent, while optional ones treat absent and null alike as no value. describe_json_value
 * supplies the wording of what was found, for the other argument decoders too.
 */
#include "commands/pid_argument.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

#include "text/json_text.hpp"

namespace tidewatch {
namespace {

constexpr std::string_view kExpected = ", expected u32";

std::string describe_float(double value) {
  // Shortest text that reads back as the same double, in plain decimal
  // notation, always with a decimal point: 1.5, 42.0, 100000000000000000000.0.
  char buffer[400];
  // With no precision given, to_chars writes the shortest digits that read back exactly. Fixed
  // notation of the extreme doubles takes over 300 characters, which the 400-byte buffer holds. No
  // terminator is written, so the text is built from the end pointer.
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = error == std::errc() ? std::string(buffer, end) : std::to_string(value);
  // Shortest fixed notation drops an empty fraction: 42.0 comes out as "42", which would look like
  // an integer in the message.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Why `value` is not a u32, worded as a JSON reader reports a mismatch: a
// whole number is of the right kind, just out of range.
std::string describe_pid_mismatch(const nlohmann::json& value) {
  // is_number_integer holds for signed and unsigned numbers alike. So -1 and 4294967296 are
  // invalid values, while 1.0, stored as floating point, is an invalid type.
  const char* kind = value.is_number_integer() ? "invalid value: " : "invalid type: ";
  return kind + describe_json_value(value) + std::string(kExpected);
}

std::optional<Pid> as_pid(const nlohmann::json& value) {
  // Unsigned must be tested first, because is_number_integer is true for it as well and a number
  // above 2^63 - 1 does not fit the signed read in the second branch.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // The comparison is made in 64 bits before narrowing. 4294967296 therefore falls through to
    // nullopt instead of wrapping to pid 0.
    if (number <= std::numeric_limits<Pid>::max()) return static_cast<Pid>(number);
  } else if (value.is_number_integer()) {
    // The reader stores non-negative numbers as unsigned, but a document built
    // in code may hold them as signed.
    const auto number = value.get<std::int64_t>();
    if (number >= 0 && number <= std::numeric_limits<Pid>::max()) return static_cast<Pid>(number);
  }
  return std::nullopt;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::string: return "string " + json_string(value.get_ref<const std::string&>());
    case Type::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Type::null: return "null";
    case Type::array: return "sequence";
    case Type::object: return "map";
    case Type::number_float: return "floating point `" + describe_float(value.get<double>()) + "`";
    case Type::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::binary: return "byte array";
    case Type::discarded: break;
  }
  return "unknown";
}

Expected<Pid, std::string> decode_pid_argument(const nlohmann::json& arguments,
                                               std::string_view command) {
  std::string description;
  // A value that is not an object counts as an object without members.
  const auto member = arguments.is_object() ? arguments.find("pid") : arguments.end();
  // Both tests come before any use of the iterator, since the end iterator must not be
  // dereferenced in the branches below.
  if (!arguments.is_object() || member == arguments.end()) {
    description = "command " + std::string(command) + " missing required key pid";
  } else if (const auto pid = as_pid(*member)) {
    return *pid;
  } else {
    description = describe_pid_mismatch(*member);
  }
  return Expected<Pid, std::string>::failure("invalid args `pid` for command `" +
                                             std::string(command) + "`: " + description);
}

Expected<std::uint16_t, std::string> decode_port_argument(const nlohmann::json& arguments,
                                                          std::string_view command) {
  constexpr std::string_view kExpectedPort = ", expected a port from 1 to 65535";
  std::string description;
  const auto member = arguments.is_object() ? arguments.find("port") : arguments.end();
  if (!arguments.is_object() || member == arguments.end()) {
    description = "command " + std::string(command) + " missing required key port";
  } else if (const auto number = as_pid(*member); number && *number >= 1 && *number <= 65535) {
    // The range test has passed, so the cast to 16 bits loses nothing. 0 and 65536 go to the
    // branch below instead.
    return static_cast<std::uint16_t>(*number);
  } else {
    // Port 0 reads: invalid value: integer `0`, expected a port from 1 to 65535. The string "80"
    // is an invalid type, as text is not converted to a number.
    const char* kind = member->is_number_integer() ? "invalid value: " : "invalid type: ";
    description = kind + describe_json_value(*member) + std::string(kExpectedPort);
  }
  return Expected<std::uint16_t, std::string>::failure("invalid args `port` for command `" +
                                                       std::string(command) + "`: " + description);
}

Expected<std::optional<std::uint64_t>, std::string> decode_since_argument(
    const nlohmann::json& arguments, std::string_view command) {
  using Result = Expected<std::optional<std::uint64_t>, std::string>;
  const auto member = arguments.is_object() ? arguments.find("since") : arguments.end();
  if (!arguments.is_object() || member == arguments.end() || member->is_null()) {
    return Result(std::nullopt);
  }
  // Unsigned numbers are taken whole, up to 2^64 - 1. The signed test after it serves documents
  // built in code, and -1 passes neither and ends in the error.
  if (member->is_number_unsigned()) return Result(member->get<std::uint64_t>());
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0) {
    return Result(static_cast<std::uint64_t>(member->get<std::int64_t>()));
  }
  const char* kind = member->is_number_integer() ? "invalid value: " : "invalid type: ";
  return Result::failure("invalid args `since` for command `" + std::string(command) +
                         "`: " + kind + describe_json_value(*member) + ", expected u64");
}

Expected<std::optional<std::string>, std::string> decode_optional_string_argument(
    const nlohmann::json& arguments, std::string_view command, std::string_view name) {
  using Result = Expected<std::optional<std::string>, std::string>;
  const auto member = arguments.is_object() ? arguments.find(name) : arguments.end();
  if (!arguments.is_object() || member == arguments.end() || member->is_null()) {
    return Result(std::nullopt);
  }
  // An empty string is returned as a value, distinct from absent or null; callers that treat "" as
  // none must do so themselves.
  if (member->is_string()) return Result(member->get<std::string>());
  return Result::failure("invalid args `" + std::string(name) + "` for command `" +
                         std::string(command) + "`: invalid type: " + describe_json_value(*member) +
                         ", expected a string");
}

Expected<std::optional<std::string>, std::string> decode_host_argument(
    const nlohmann::json& arguments, std::string_view command) {
  // The text is passed on as it stands: unlike decode_remote_target, this does not check that it
  // has the form of a host.
  return decode_optional_string_argument(arguments, command, "host");
}

Expected<std::optional<StartTime>, std::string> decode_start_time_argument(
    const nlohmann::json& arguments, std::string_view command) {
  // An empty string counts as a given start time, so kill_process_by_pid would still compare it
  // with that of the process. Only absent or null skips that comparison.
  return decode_optional_string_argument(arguments, command, "start_time");
}

}  // namespace tidewatch
