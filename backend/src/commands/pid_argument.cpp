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
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text = error == std::errc() ? std::string(buffer, end) : std::to_string(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Why `value` is not a u32, worded as a JSON reader reports a mismatch.
std::string describe_mismatch(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::string:
      return "invalid type: string " + json_string(value.get_ref<const std::string&>()) +
             std::string(kExpected);
    case Type::boolean:
      return std::string("invalid type: boolean `") + (value.get<bool>() ? "true" : "false") + "`" +
             std::string(kExpected);
    case Type::null: return "invalid type: null" + std::string(kExpected);
    case Type::array: return "invalid type: sequence" + std::string(kExpected);
    case Type::object: return "invalid type: map" + std::string(kExpected);
    case Type::number_float:
      return "invalid type: floating point `" + describe_float(value.get<double>()) + "`" +
             std::string(kExpected);
    case Type::number_integer:
      return "invalid value: integer `" + std::to_string(value.get<std::int64_t>()) + "`" +
             std::string(kExpected);
    case Type::number_unsigned:
      return "invalid value: integer `" + std::to_string(value.get<std::uint64_t>()) + "`" +
             std::string(kExpected);
    case Type::binary: return "invalid type: byte array" + std::string(kExpected);
    case Type::discarded: break;
  }
  return "invalid type: unknown" + std::string(kExpected);
}

std::optional<Pid> as_pid(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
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

Expected<Pid, std::string> decode_pid_argument(const nlohmann::json& arguments,
                                               std::string_view command) {
  std::string description;
  // A value that is not an object counts as an object without members.
  const auto member = arguments.is_object() ? arguments.find("pid") : arguments.end();
  if (!arguments.is_object() || member == arguments.end()) {
    description = "command " + std::string(command) + " missing required key pid";
  } else if (const auto pid = as_pid(*member)) {
    return *pid;
  } else {
    description = describe_mismatch(*member);
  }
  return Expected<Pid, std::string>::failure("invalid args `pid` for command `" +
                                             std::string(command) + "`: " + description);
}

}  // namespace tidewatch
