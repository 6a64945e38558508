/*
 * Maps command names to functions that decode a call's arguments, do the work here or on another
 * machine, and encode the outcome as JSON text. The handlers share one pattern: each failed decode
 * returns its text as the rejection before the work starts, and an engaged target then selects the
 * remote path. Handlers that can work remotely get that target from chosen_host, while those bound
 * to this computer call refuse_other_hosts first. State lives outside the handlers, in the objects
 * that CommandCall refers to, and find_command looks a handler up by its exact name.
 */
#include "page_call/command_table.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "commands/close_connection.hpp"
#include "commands/commands.hpp"
#include "commands/host_argument.hpp"
#include "commands/pid_argument.hpp"
#include "commands/stop_supervisor.hpp"
#include "commands/why_port.hpp"
#include "page_call/command_arguments.hpp"
#include "platform/process_chain.hpp"
#include "platform/process_snapshot.hpp"
#include "platform/user_files.hpp"
#include "remote/remote_work.hpp"
#include "remote/ssh_config.hpp"
#include "text/json_text.hpp"

namespace tidewatch {
namespace {

// A failed scan becomes a rejection with the scan's own error text; an empty list still resolves,
// as JSON.
CommandAnswer encode_ports(const PortListResult& ports) {
  if (!ports) return CommandAnswer::failure(ports.error());
  return to_json(*ports);
}

// The machine a call names: nothing for this computer, the other machine,
// or the text the call is rejected with.
using HostChoice = Expected<std::optional<RemoteTarget>, std::string>;

// An engaged target from here implies that call.ssh is not null. The handlers rely on this: they
// dereference call.ssh inside their remote branch without a test of their own.
HostChoice chosen_host(const CommandCall& call) {
  auto target = decode_remote_target(call.arguments, call.name);
  // `target` is tested before `*target`, so a failed decode skips this refusal and its own text is
  // returned below.
  if (target && *target && call.ssh == nullptr) {
    return HostChoice::failure("Other machines cannot be reached from here");
  }
  return target;
}

// Only the stop signal is taken from the call; the other limits keep the defaults of RemoteLimits.
RemoteLimits remote_limits(const CommandCall& call) {
  RemoteLimits limits;
  limits.stop = call.stop;
  return limits;
}

// The port commands read only `host` and `sudo`; whatever else came is ignored.
CommandAnswer run_port_list(const CommandCall& call) {
  const auto target = chosen_host(call);
  if (!target) return CommandAnswer::failure(target.error());
  if (*target) return encode_ports(scan_remote_ports(*call.ssh, **target, remote_limits(call)));
  // The dereference and the encoding are one full expression, so a temporary that get_port_info
  // returns lives until the JSON text is built.
  return encode_ports(*get_port_info(call.shared_scan));
}

// Differs from run_port_list only for this computer. With a host named, both make the same
// scan_remote_ports call.
CommandAnswer run_refresh_ports(const CommandCall& call) {
  const auto target = chosen_host(call);
  if (!target) return CommandAnswer::failure(target.error());
  if (*target) return encode_ports(scan_remote_ports(*call.ssh, **target, remote_limits(call)));
  return encode_ports(*refresh_ports(call.shared_scan));
}

// All three arguments are decoded before any scan, so a bad `form` costs no trip to the other
// machine. With several bad arguments the page hears of the first in this order: `since`, `form`,
// `host`.
CommandAnswer run_get_port_changes(const CommandCall& call) {
  const auto since = decode_since_argument(call.arguments, call.name);
  if (!since) return CommandAnswer::failure(since.error());
  const auto form = decode_form_argument(call);
  if (!form) return CommandAnswer::failure(form.error());
  const auto target = chosen_host(call);
  if (!target) return CommandAnswer::failure(target.error());
  if (!*target) return get_port_changes(call.shared_scan, call.port_changes, "", *since, *form);
  // Left non-const, unlike the decoded arguments, so that the records can be moved into the
  // PortScan below; const would turn that move into a copy.
  auto records = scan_remote_ports(*call.ssh, **target, remote_limits(call));
  if (!records) return CommandAnswer::failure(records.error());
  // No kernel lists of the other machine: the scan's records are all it has.
  const SocketListResult none = SocketListResult::failure(SystemError{ENOTSUP});
  const auto scan =
      std::make_shared<const PortScan>(PortListResult(std::move(*records)), none, none);
  // One PortChanges serves all calls of a dispatcher, so the host's name goes along to tell this
  // machine's scan from those of others.
  return call.port_changes.answer((*target)->host.name, *since, scan, *form);
}

// For another machine the call resolves with an empty list rather than being rejected, so the page
// can ask without a special case. The host is still decoded, and a bad one is refused.
CommandAnswer run_unlisted(const CommandCall& call) {
  const auto target = chosen_host(call);
  if (!target) return CommandAnswer::failure(target.error());
  // No kernel list of the other machine to compare its scan with.
  if (*target) return std::string("[]");
  const auto sockets = get_unlisted_sockets(call.platform, call.shared_scan);
  if (!sockets) return CommandAnswer::failure(sockets.error());
  return to_json(*sockets);
}

CommandAnswer run_kill(const CommandCall& call) {
  const auto pid = decode_pid_argument(call.arguments, call.name);
  if (!pid) return CommandAnswer::failure(pid.error());
  // The kernel reuses pids, so a number alone may come to mean another process. The start time
  // travels with the pid to both the local and the remote kill.
  const auto start_time = decode_start_time_argument(call.arguments, call.name);
  if (!start_time) return CommandAnswer::failure(start_time.error());
  const auto target = chosen_host(call);
  if (!target) return CommandAnswer::failure(target.error());
  // Here an engaged value is the error text, so `if (failure)` is the bad path, the reverse of the
  // Expected results above it.
  auto failure = *target ? kill_remote_process(*call.ssh, **target, *pid, *start_time)
                         : kill_process_by_pid(call.platform, *pid, *start_time);
  if (failure) return CommandAnswer::failure(std::move(*failure));
  // The page's promise resolves with true once the process was signalled.
  return json_boolean(true);
}

// The other machine's process and its ancestors, for the pid commands.
Expected<std::unique_ptr<ProcessTable>, std::string> remote_process(const CommandCall& call,
                                                                    const RemoteTarget& target,
                                                                    Pid pid) {
  // Call this only with a target that chosen_host returned, since call.ssh is dereferenced
  // unchecked. The caller owns the returned table and must keep it alive while reading from it.
  return read_remote_process(*call.ssh, target, pid);
}

CommandAnswer run_check(const CommandCall& call) {
  const auto pid = decode_pid_argument(call.arguments, call.name);
  if (!pid) return CommandAnswer::failure(pid.error());
  const auto target = chosen_host(call);
  if (!target) return CommandAnswer::failure(target.error());
  if (*target) {
    const auto table = remote_process(call, **target, *pid);
    // A failed read rejects the call instead of answering false: false is kept for a table that
    // was read and does not hold the pid.
    if (!table) return CommandAnswer::failure(table.error());
    return json_boolean(ProcessSnapshot(**table).contains(*pid));
  }
  return json_boolean(check_process_exists(call.platform, *pid));
}

CommandAnswer run_details(const CommandCall& call) {
  const auto pid = decode_pid_argument(call.arguments, call.name);
  if (!pid) return CommandAnswer::failure(pid.error());
  const auto target = chosen_host(call);
  if (!target) return CommandAnswer::failure(target.error());
  std::optional<ProcessDetails> details;
  if (*target) {
    const auto table = remote_process(call, **target, *pid);
    if (!table) return CommandAnswer::failure(table.error());
    // Only the process table belongs to the other machine; runner, signaller and sockets are still
    // this computer's. Use `remote` for reading process data alone: a signal sent through it would
    // go to a local process with the same pid. The lookup also has to stay in this block, where
    // `table` is alive.
    Platform remote{**table, call.platform.runner, call.platform.signaller, call.platform.sockets};
    details = get_process_details(remote, *pid);
  } else {
    details = get_process_details(call.platform, *pid);
  }
  std::string json;
  JsonWriter writer(json);
  // A process that was not found resolves with null and is no rejection. Otherwise the answer is a
  // two-element array whose order is the contract, such as ["bash","bash -l"] for name and command
  // line.
  if (!details) {
    writer.null();
  } else {
    writer.begin_array().string(details->name).string(details->command_line).end_array();
  }
  return json;
}

// Only this computer's kernel and service manager take these orders.
std::optional<std::string> refuse_other_hosts(const CommandCall& call) {
  const auto target = decode_remote_target(call.arguments, call.name);
  if (!target) return target.error();
  if (*target) return std::string("This works only on this computer");
  return std::nullopt;
}

CommandAnswer run_close_connection(const CommandCall& call) {
  // Refusing comes before the other decoding, so a call that names a host hears that reason even
  // when its connection is malformed too.
  if (auto refused = refuse_other_hosts(call)) return CommandAnswer::failure(std::move(*refused));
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
  const auto target = chosen_host(call);
  if (!target) return CommandAnswer::failure(target.error());
  // Both branches fill the same optional, so the encoding below does not depend on where the chain
  // was read. Nothing in it becomes null, while an empty chain would become [].
  std::optional<std::vector<ChainLink>> chain;
  if (*target) {
    const auto table = remote_process(call, **target, *pid);
    if (!table) return CommandAnswer::failure(table.error());
    chain = read_process_chain(**table, *pid);
  } else {
    chain = get_process_chain(call.platform, *pid);
  }
  std::string json;
  JsonWriter writer(json);
  if (!chain) {
    writer.null();
    return json;
  }
  writer.begin_array();
  for (const ChainLink& link : *chain) {
    // Each link becomes one object, such as {"pid":42,"name":"sh"}, in the order the chain gives
    // them; nothing is sorted here.
    writer.begin_object().key("pid").number(link.pid).key("name").string(link.name).end_object();
  }
  writer.end_array();
  return json;
}

CommandAnswer run_port_holders(const CommandCall& call) {
  const auto port = decode_port_argument(call.arguments, call.name);
  if (!port) return CommandAnswer::failure(port.error());
  // Decoded before the host is known, so a malformed `netns` is rejected even for another machine,
  // where a valid one goes unused.
  const auto where = decode_namespace_choice(call);
  if (!where) return CommandAnswer::failure(where.error());
  const auto target = chosen_host(call);
  if (!target) return CommandAnswer::failure(target.error());
  // Another machine's records name no namespace: `netns` has nothing to choose there.
  if (*target) {
    return encode_ports(scan_remote_port_holders(*call.ssh, **target, *port, remote_limits(call)));
  }
  return encode_ports(get_port_holders(call.shared_scan, *port, *where));
}

CommandAnswer run_why_port(const CommandCall& call) {
  if (auto refused = refuse_other_hosts(call)) return CommandAnswer::failure(std::move(*refused));
  const auto port = decode_port_argument(call.arguments, call.name);
  if (!port) return CommandAnswer::failure(port.error());
  const auto protocol = decode_protocol_choice(call);
  if (!protocol) return CommandAnswer::failure(protocol.error());
  // `*protocol` is still an optional: when it is empty, why_port is asked about both protocols.
  const auto why = why_port(call.platform, call.shared_scan, *port, *protocol);
  if (!why) return CommandAnswer::failure(why.error());
  return to_json(*why);
}

CommandAnswer run_stop_supervisor(const CommandCall& call) {
  if (auto refused = refuse_other_hosts(call)) return CommandAnswer::failure(std::move(*refused));
  const auto supervisor = decode_supervisor_argument(call.arguments, call.name);
  if (!supervisor) return CommandAnswer::failure(supervisor.error());
  // The uid is taken from the platform's viewer_uid() and not from the page's arguments, so a page
  // cannot name another user.
  if (auto failure =
          stop_supervisor(call.platform.runner, *supervisor, call.platform.sockets.viewer_uid())) {
    return CommandAnswer::failure(std::move(*failure));
  }
  return json_boolean(true);
}

// Without a transport, or without a known home directory, the answer is an empty array. Only a
// failure of ssh_config_hosts itself rejects the call.
CommandAnswer run_list_ssh_hosts(const CommandCall& call) {
  std::vector<std::string> hosts;
  if (call.ssh != nullptr) {
    // A home given in the transport's settings takes precedence; the user's own home directory is
    // looked up only when none is set.
    const auto home = call.ssh->settings().home ? call.ssh->settings().home : own_home_directory();
    if (home) {
      auto listed = ssh_config_hosts(*home);
      if (!listed) return CommandAnswer::failure(listed.error());
      hosts = std::move(*listed);
    }
  }
  std::string json;
  JsonWriter writer(json);
  writer.begin_array();
  for (const std::string& host : hosts) writer.string(host);
  writer.end_array();
  return json;
}

CommandAnswer run_accept_host_key(const CommandCall& call) {
  const auto target = chosen_host(call);
  if (!target) return CommandAnswer::failure(target.error());
  // chosen_host accepts a missing host as this computer, which has no meaning for this command.
  // The check makes `host` required here and must precede the dereferences of `*target` below.
  if (!*target) {
    return CommandAnswer::failure("invalid args `host` for command `" + std::string(call.name) +
                                  "`: command " + std::string(call.name) +
                                  " missing required key host");
  }
  const auto fingerprint = decode_fingerprint_argument(call.arguments, call.name);
  if (!fingerprint) return CommandAnswer::failure(fingerprint.error());
  if (auto failure = call.ssh->accept_host_key((*target)->host, *fingerprint)) {
    return CommandAnswer::failure(std::move(*failure));
  }
  return json_boolean(true);
}

// To add a command, give it a unique name, as find_command returns the first match. The tag must
// agree by hand with what the handler decodes; nothing here compares them. A tag names the main
// argument only: handlers tagged `none` may still read `host`, and run_kill, tagged `pid`, also
// reads a start time.
constexpr std::array kCommands{
    Command{"get_port_info", CommandArgument::none, &run_port_list},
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
    Command{"list_ssh_hosts", CommandArgument::none, &run_list_ssh_hosts},
    Command{"accept_host_key", CommandArgument::host_key, &run_accept_host_key},
    Command{"why_port", CommandArgument::port_question, &run_why_port},
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run of the program.
std::span<const Command> command_table() { return kCommands; }

// The pointer leads into the static table and never dangles, which lets the dispatcher carry it
// into a task that runs later. The caller must test for null, the answer for an unknown name.
const Command* find_command(std::string_view name) {
  const auto found = std::find_if(kCommands.begin(), kCommands.end(),
                                  [name](const Command& command) { return command.name == name; });
  return found == kCommands.end() ? nullptr : &*found;
}

}  // namespace tidewatch
