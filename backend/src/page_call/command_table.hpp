#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "commands/port_changes.hpp"
#include "commands/shared_scan.hpp"
#include "platform/platform.hpp"
#include "remote/ssh_transport.hpp"

namespace tidewatch {

// A command's answer: the JSON text it resolves with, or the error text it
// rejects with.
using CommandAnswer = Expected<std::string, std::string>;

// What a command reads from its argument object.
// `port_question`: a port and an optional protocol (why_port).
enum class CommandArgument {
  none,
  pid,
  connection,
  port,
  supervisor,
  since,
  host_key,
  port_question
};

// One call of a command, as its worker runs it.
struct CommandCall {
  Platform& platform;
  SharedScan& shared_scan;    // shared by every call of one dispatcher
  PortChanges& port_changes;  // likewise
  std::string_view name;      // the command's, for the texts that name it
  const nlohmann::json& arguments;
  // Reaches other machines for the calls that name a `host`; null where
  // that is not offered (the fuzzers), and such calls are refused.
  SshTransport* ssh = nullptr;
  const StopSignal* stop = nullptr;  // ends a remote run as the application closes
};

// One command the page may call. `run` decodes the arguments, does the work
// and encodes the result; it blocks its thread for as long as the work takes.
struct Command {
  std::string_view name;
  CommandArgument argument;
  CommandAnswer (*run)(const CommandCall& call);
};

// Every command, in the order the README and tidewatch-invoke's usage list
// them. The dispatcher, tidewatch-invoke and the dispatcher fuzzer all read
// this one table.
std::span<const Command> command_table();

// The command of exactly this name (case and white space count), or null.
const Command* find_command(std::string_view name);

}  // namespace tidewatch
