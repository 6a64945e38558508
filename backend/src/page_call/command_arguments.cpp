// Decoders of the arguments that one command alone reads, apart from the
// command table that runs them.
#include "page_call/command_arguments.hpp"

#include <cstdint>

#include "commands/pid_argument.hpp"
#include "text/numbers.hpp"

namespace tidewatch {

// The decoder yields two layers: the outer result says whether the argument could be read, the
// inner optional whether it was given. So `!form` is tested first, then `!*form`, and only then is
// the text compared.
Expected<RecordForm, std::string> decode_form_argument(const CommandCall& call) {
  using Result = Expected<RecordForm, std::string>;
  const auto form = decode_optional_string_argument(call.arguments, call.name, "form");
  if (!form) return Result::failure(form.error());
  if (!*form || **form == "objects") return RecordForm::objects;
  if (**form == "columns") return RecordForm::columns;
  return Result::failure("invalid args `form` for command `" + std::string(call.name) +
                         "`: invalid value: " + describe_json_value(nlohmann::json(**form)) +
                         ", expected \"objects\" or \"columns\"");
}

Expected<NamespaceChoice, std::string> decode_namespace_choice(const CommandCall& call) {
  using Result = Expected<NamespaceChoice, std::string>;
  const auto netns = decode_optional_string_argument(call.arguments, call.name, "netns");
  if (!netns) return Result::failure(netns.error());
  // Absent and null end here with the default choice, neither a netns nor `all`, so the text
  // checks below run on a given string.
  if (!*netns) return NamespaceChoice{};
  if (**netns == "all") return NamespaceChoice{.netns = std::nullopt, .all = true};
  // The parse is only a check: its number is dropped, and the choice carries the digits as the
  // page sent them.
  if (!is_decimal(**netns) || !parse_unsigned<std::uint64_t>(**netns)) {
    return Result::failure("invalid args `netns` for command `" + std::string(call.name) +
                           "`: invalid value: " + describe_json_value(nlohmann::json(**netns)) +
                           ", expected a network namespace in decimal digits, or \"all\"");
  }
  return NamespaceChoice{.netns = **netns, .all = false};
}

Expected<std::optional<std::string>, std::string> decode_protocol_choice(const CommandCall& call) {
  using Result = Expected<std::optional<std::string>, std::string>;
  auto protocol = decode_optional_string_argument(call.arguments, call.name, "protocol");
  // One return covers three cases: a failed decode, an absent protocol and an accepted one. The
  // short circuit guards each dereference, so keep the order. The match is exact: "tcp" falls
  // through to the rejection.
  if (!protocol || !*protocol || **protocol == "TCP" || **protocol == "UDP") return protocol;
  return Result::failure("invalid args `protocol` for command `" + std::string(call.name) +
                         "`: invalid value: " + describe_json_value(nlohmann::json(**protocol)) +
                         ", expected \"TCP\" or \"UDP\"");
}

}  // namespace tidewatch
