#include "page_call/command_table.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "commands/close_connection.hpp"
#include "commands/commands.hpp"
#include "commands/pid_argument.hpp"
#include "commands/stop_supervisor.hpp"
#include "text/json_text.hpp"

namespace tidewatch {
namespace {

CommandAnswer encode_ports(const PortListResult& ports) {
  if (!ports) return CommandAnswer::failure(ports.error());
  return to_json(*ports);
}

// The port commands take no arguments; whatever came is ignored.
CommandAnswer run_get_port_info(const CommandCall& call) {
  return encode_ports(*get_port_info(call.shared_scan));
}

CommandAnswer run_refresh_ports(const CommandCall& call) {
  return encode_ports(*refresh_ports(call.shared_scan));
}

CommandAnswer run_get_port_changes(const CommandCall& call) {
  const auto since = decode_since_argument(call.arguments, call.name);
  if (!since) return CommandAnswer::failure(since.error());
  const auto host = decode_host_argument(call.arguments, call.name);
  if (!host) return CommandAnswer::failure(host.error());
  return get_port_changes(call.shared_scan, call.port_changes, host->value_or(""), *since);
}

CommandAnswer run_unlisted(const CommandCall& call) {
  const auto sockets = get_unlisted_sockets(call.platform, call.shared_scan);
  if (!sockets) return CommandAnswer::failure(sockets.error());
  return to_json(*sockets);
}

CommandAnswer run_kill(const CommandCall& call) {
  const auto pid = decode_pid_argument(call.arguments, call.name);
  if (!pid) return CommandAnswer::failure(pid.error());
  const auto start_time = decode_start_time_argument(call.arguments, call.name);
  if (!start_time) return CommandAnswer::failure(start_time.error());
  if (auto failure = kill_process_by_pid(call.platform, *pid, *start_time)) {
    return CommandAnswer::failure(std::move(*failure));
  }
  // The page's promise resolves with true once the process was signalled.
  return json_boolean(true);
}

CommandAnswer run_check(const CommandCall& call) {
  const auto pid = decode_pid_argument(call.arguments, call.name);
  if (!pid) return CommandAnswer::failure(pid.error());
  return json_boolean(check_process_exists(call.platform, *pid));
}

CommandAnswer run_details(const CommandCall& call) {
  const auto pid = decode_pid_argument(call.arguments, call.name);
  if (!pid) return CommandAnswer::failure(pid.error());
  const auto details = get_process_details(call.platform, *pid);
  std::string json;
  JsonWriter writer(json);
  if (!details) {
    writer.null();
  } else {
    writer.begin_array().string(details->name).string(details->command_line).end_array();
  }
  return json;
}

CommandAnswer run_close_connection(const CommandCall& call) {
  const auto connection = decode_connection_argument(call.arguments, call.name);
  if (!connection) return CommandAnswer::failure(connection.error());
  if (auto failure = close_connection(call.platform, *connection)) {
    return CommandAnswer::failure(std::move(*failure));
  }
  return json_boolean(true);
}

CommandAnswer run_chain(const CommandCall& call) {
  const auto pid = decode_pid_argument(call.arguments, call.name);
  if (!pid) return CommandAnswer::failure(pid.error());
  const auto chain = get_process_chain(call.platform, *pid);
  std::string json;
  JsonWriter writer(json);
  if (!chain) {
    writer.null();
    return json;
  }
  writer.begin_array();
  for (const ChainLink& link : *chain) {
    writer.begin_object().key("pid").number(link.pid).key("name").string(link.name).end_object();
  }
  writer.end_array();
  return json;
}

CommandAnswer run_port_holders(const CommandCall& call) {
  const auto port = decode_port_argument(call.arguments, call.name);
  if (!port) return CommandAnswer::failure(port.error());
  return encode_ports(get_port_holders(call.shared_scan, *port));
}

CommandAnswer run_stop_supervisor(const CommandCall& call) {
  const auto supervisor = decode_supervisor_argument(call.arguments, call.name);
  if (!supervisor) return CommandAnswer::failure(supervisor.error());
  if (auto failure =
          stop_supervisor(call.platform.runner, *supervisor, call.platform.sockets.viewer_uid())) {
    return CommandAnswer::failure(std::move(*failure));
  }
  return json_boolean(true);
}

constexpr std::array kCommands{
    Command{"get_port_info", CommandArgument::none, &run_get_port_info},
    Command{"refresh_ports", CommandArgument::none, &run_refresh_ports},
    Command{"get_port_changes", CommandArgument::since, &run_get_port_changes},
    Command{"get_unlisted_sockets", CommandArgument::none, &run_unlisted},
    Command{"kill_process_by_pid", CommandArgument::pid, &run_kill},
    Command{"check_process_exists", CommandArgument::pid, &run_check},
    Command{"get_process_details", CommandArgument::pid, &run_details},
    Command{"close_connection", CommandArgument::connection, &run_close_connection},
    Command{"get_process_chain", CommandArgument::pid, &run_chain},
    Command{"get_port_holders", CommandArgument::port, &run_port_holders},
    Command{"stop_supervisor", CommandArgument::supervisor, &run_stop_supervisor},
};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
  const auto found = std::find_if(kCommands.begin(), kCommands.end(),
                                  [name](const Command& command) { return command.name == name; });
  return found == kCommands.end() ? nullptr : &*found;
}

}  // namespace tidewatch
