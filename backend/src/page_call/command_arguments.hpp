// The optional arguments that only one command of the table reads: each
// decoder takes the whole call, so that its rejection names the command.
#pragma once

#include <optional>
#include <string>

#include "base/expected.hpp"
#include "commands/port_changes.hpp"
#include "page_call/command_table.hpp"
#include "port_scanner/port_scan.hpp"

namespace tidewatch {

// Reads the optional `form` of get_port_changes: "objects" when absent.
Expected<RecordForm, std::string> decode_form_argument(const CommandCall& call);

// Reads the optional `netns` of get_port_holders: a record's namespace in
// decimal digits, or "all"; absent or null: this program's own.
Expected<NamespaceChoice, std::string> decode_namespace_choice(const CommandCall& call);

// Reads the optional `protocol` of why_port: "TCP" or "UDP", as
// close_connection spells them; absent or null: both.
Expected<std::optional<std::string>, std::string> decode_protocol_choice(const CommandCall& call);

}  // namespace tidewatch
