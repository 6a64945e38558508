/*
 * Turns a JSON description of what keeps a process running into a checked Supervisor, picks the
 * command that stops it, runs that command and reports the outcome as text. The choice of command
 * puts unit names, runtime and id into the argument list as they stand, so it relies on the checks
 * made while decoding. Running starts with that same choice, so a refused supervisor ends in an
 * explanation before a program is started. Nothing is kept between calls.
 */
#include "commands/stop_supervisor.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "commands/pid_argument.hpp"
#include "text/json_text.hpp"
#include "text/numbers.hpp"

namespace tidewatch {
namespace {

// systemctl waits for the unit's stop job, which may take its whole
// TimeoutStopSec (90 s by default); docker and podman wait 10 s, then kill.
constexpr std::chrono::seconds kStopTimeLimit{120};

// systemctl's exit status for "insufficient privileges" (LSB).
constexpr int kSystemctlNoPermission = 4;

using Decoded = Expected<Supervisor, std::string>;

Decoded invalid(std::string_view member, std::string_view command, const std::string& why) {
  return Decoded::failure("invalid args `" + std::string(member) + "` for command `" +
                          std::string(command) + "`: " + why);
}

// The string member `member`, or a description of why it is not one.
Expected<std::string, std::string> string_member(const nlohmann::json& arguments,
                                                 std::string_view member,
                                                 std::string_view command) {
  const auto found = arguments.find(std::string(member));
  if (found == arguments.end()) {
    return Expected<std::string, std::string>::failure(
        "command " + std::string(command) + " missing required key " + std::string(member));
  }
  // A member that is present but null ends here rather than as a missing key, so the two mistakes
  // read differently.
  if (!found->is_string()) {
    return Expected<std::string, std::string>::failure(
        "invalid type: " + describe_json_value(*found) + ", expected a string");
  }
  return found->get<std::string>();
}

// An id that passes holds nothing but hex digits, so on a command line it can't be taken for an
// option. Eleven digits are too few, and one uppercase digit is enough to refuse it.
bool is_hex_id(std::string_view id) {
  // Runtimes accept any unique prefix of the 64 digits; 12 is what they print.
  constexpr std::size_t kShortest = 12;
  constexpr std::size_t kLongest = 64;
  return id.size() >= kShortest && id.size() <= kLongest && is_lowercase_hex(id);
}

std::string_view unit_suffix(Supervisor::Kind kind) {
  switch (kind) {
    case Supervisor::Kind::service:
    case Supervisor::Kind::user_service: return ".service";
    case Supervisor::Kind::scope: return ".scope";
    case Supervisor::Kind::socket: return ".socket";
    case Supervisor::Kind::container: break;
  }
  return "";
}

bool is_shell_safe(char c) {
  // Without the cast, a byte above 127 could reach isalnum as a negative value, which is undefined
  // behaviour.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

// Single quotes keep the shell from reading anything inside them, except a single quote itself:
// that one closes the quoting, adds an escaped quote and opens it again, so it's becomes
// 'it'\''s'. An empty word becomes '' and stays a word of its own. A unit name with a backslash in
// it is quoted too, as the backslash is not among the plain characters.
std::string shell_quoted(const std::string& word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_shell_safe)) return word;
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The words systemctl (through polkit), docker and podman use when the
// caller lacks the rights; an ordinary user's only way on is an administrator.
bool says_not_allowed(const StopCommand& command, const ProgramExit& exit) {
  // Status 4 counts only from systemctl, and only if no signal ended it; docker and podman are
  // judged by the words of their first error line alone.
  if (command.program == "systemctl" && !exit.signal &&
      exit.exit_status == kSystemctlNoPermission) {
    return true;
  }
  const std::string line = lowercase(exit.first_error_line);
  for (std::string_view words : {"permission denied", "access denied", "not permitted",
                                 "authentication is required", "authentication required"}) {
    if (line.find(words) != std::string::npos) return true;
  }
  return false;
}

std::string what_is_stopped(const Supervisor& supervisor) {
  if (supervisor.kind == Supervisor::Kind::container) {
    return supervisor.runtime + " container " + supervisor.id;
  }
  return supervisor.unit;
}

}  // namespace

// The kind is read first because it decides which other members are required: runtime and id for a
// container, a unit for the rest. Members that the kind has no use for are not looked at, so a
// container sent with a `unit` is accepted and its unit stays empty. The first member that fails
// ends the decoding.
Expected<Supervisor, std::string> decode_supervisor_argument(const nlohmann::json& arguments,
                                                             std::string_view command) {
  static const nlohmann::json kNoMembers = nlohmann::json::object();
  // Arguments that are no object, an array say, are read as an empty one and so fail with `kind`
  // missing.
  const nlohmann::json& object = arguments.is_object() ? arguments : kNoMembers;

  const auto kind_text = string_member(object, "kind", command);
  if (!kind_text) return invalid("kind", command, kind_text.error());
  const auto kind = kind_from_name(*kind_text);
  if (!kind) {
    return invalid("kind", command,
                   "unknown kind " + json_string(*kind_text) +
                       ", expected service, user-service, scope, container or socket");
  }
  Supervisor supervisor;
  supervisor.kind = *kind;

  if (*kind == Supervisor::Kind::container) {
    const auto runtime = string_member(object, "runtime", command);
    if (!runtime) return invalid("runtime", command, runtime.error());
    // The runtime becomes the name of the program to run, so only names in this list may pass.
    // containerd and kubernetes pass as well, and stop_command_for then answers them with the
    // reason they are not stopped.
    if (*runtime != "docker" && *runtime != "podman" && *runtime != "containerd" &&
        *runtime != "kubernetes") {
      return invalid("runtime", command,
                     "unknown runtime " + json_string(*runtime) +
                         ", expected docker, podman, containerd or kubernetes");
    }
    const auto id = string_member(object, "id", command);
    if (!id) return invalid("id", command, id.error());
    if (!is_hex_id(*id)) {
      return invalid("id", command,
                     json_string(*id) + " is not a container id (12 to 64 lowercase hex digits)");
    }
    supervisor.runtime = *runtime;
    supervisor.id = *id;
  } else {
    const auto unit = string_member(object, "unit", command);
    if (!unit) {
      // A socket pid 1 listens through may have no unit we know of.
      const bool unknown_socket =
          *kind == Supervisor::Kind::socket && object.contains("unit") && object["unit"].is_null();
      // Only an explicit null is let through, and only for a socket; the unit then stays empty,
      // which stop_command_for tests for. A `unit` that is absent or of another type is still an
      // error.
      if (!unknown_socket) return invalid("unit", command, unit.error());
    } else {
      // Ties the name to the kind: `a.scope` sent as a service is refused here instead of reaching
      // systemctl.
      const std::string_view suffix = unit_suffix(*kind);
      if (!is_unit_name(*unit, suffix)) {
        return invalid("unit", command,
                       json_string(*unit) + " is not a unit name ending in " + std::string(suffix));
      }
      supervisor.unit = *unit;
    }
  }

  // Optional for each kind: absent and null both leave socket_unit empty, and only the service
  // case of stop_command_for uses it.
  if (const auto socket = object.find("socket"); socket != object.end() && !socket->is_null()) {
    if (!socket->is_string() || !is_unit_name(socket->get_ref<const std::string&>(), ".socket")) {
      return invalid("socket", command, socket->dump() + " is not a unit name ending in .socket");
    }
    supervisor.socket_unit = socket->get<std::string>();
  }
  if (const auto uid = object.find("uid"); uid != object.end() && !uid->is_null()) {
    // The range is checked at 64 bits before the value is narrowed: 4294967296 would otherwise
    // turn into 0, the user id of root. Negative numbers and fractions fail the first test.
    if (!uid->is_number_unsigned() || uid->get<std::uint64_t>() > UINT32_MAX) {
      return invalid("uid", command, uid->dump() + " is not a user id");
    }
    supervisor.uid = static_cast<std::uint32_t>(uid->get<std::uint64_t>());
  }
  return supervisor;
}

// Only chooses and starts nothing; a failure holds the text to show instead. `own_uid` matters for
// user services and containers, the two kinds whose owner is compared with the caller.
Expected<StopCommand, std::string> stop_command_for(const Supervisor& supervisor,
                                                    std::uint32_t own_uid) {
  using Result = Expected<StopCommand, std::string>;
  // Reads the uid without testing it, so call it only where supervisor.uid has a value.
  const auto someone_elses = [&](const std::string& how) {
    return Result::failure(what_is_stopped(supervisor) + " belongs to user " +
                           std::to_string(*supervisor.uid) +
                           ", and only that user can stop it: " + how);
  };
  switch (supervisor.kind) {
    case Supervisor::Kind::service: {
      // With --no-ask-password systemctl fails where it would otherwise wait for a password nobody
      // can type here. A service a.service with socket a.socket gives `systemctl --no-ask-password
      // stop a.socket a.service`.
      StopCommand command{"systemctl", {"--no-ask-password", "stop"}};
      // The socket first: stopped alone, the service is started again by
      // the next connection to the socket pid 1 still holds.
      if (!supervisor.socket_unit.empty()) command.arguments.push_back(supervisor.socket_unit);
      command.arguments.push_back(supervisor.unit);
      return command;
    }
    case Supervisor::Kind::socket:
      if (supervisor.unit.empty()) {
        return Result::failure(
            "pid 1 listens on this port for a socket unit whose name is not known here; "
            "systemctl list-sockets names it");
      }
      return StopCommand{"systemctl", {"--no-ask-password", "stop", supervisor.unit}};
    case Supervisor::Kind::user_service:
      // Another user's manager is reached only from that user's own session.
      if (!supervisor.uid || *supervisor.uid != own_uid) {
        // Has to come before someone_elses, which needs a uid to name.
        if (!supervisor.uid) return Result::failure(supervisor.unit + " has no known user");
        return someone_elses("systemctl --user stop " + shell_quoted(supervisor.unit));
      }
      return StopCommand{"systemctl", {"--user", "--no-ask-password", "stop", supervisor.unit}};
    case Supervisor::Kind::scope:
      return Result::failure(supervisor.unit +
                             " is a login session or an application the desktop started; "
                             "stopping it would end all of it, so it is never stopped from here");
    case Supervisor::Kind::container:
      if (supervisor.runtime == "kubernetes") {
        return Result::failure("kubernetes starts container " + supervisor.id +
                               " again as long as its pod exists; scale down or delete the pod "
                               "(kubectl) instead");
      }
      if (supervisor.runtime == "containerd") {
        return Result::failure("containerd container " + supervisor.id +
                               " is not stopped from here: containerd has no command-line "
                               "client of its own to stop it with");
      }
      // Unlike a user service, a container without a known uid is still tried; the runtime's own
      // answer then decides.
      if (supervisor.uid && *supervisor.uid != own_uid) {
        return someone_elses(supervisor.runtime + " stop " + supervisor.id);
      }
      return StopCommand{supervisor.runtime, {"stop", supervisor.id}};
  }
  return Result::failure("unknown kind");
}

// Builds one line to paste into a shell, hence the quoting of each word; the command that runs
// here gets its arguments as a list, unquoted.
std::string administrator_command(const StopCommand& command) {
  std::string line = "sudo " + shell_quoted(command.program);
  for (const std::string& argument : command.arguments) {
    // Typed at a terminal, asking for a password is fine.
    if (argument == "--no-ask-password") continue;
    line += ' ';
    line += shell_quoted(argument);
  }
  return line;
}

// Returns nothing when the command succeeded, and otherwise the text that says why not. Blocks
// until the program ends or the time limit of 120 s passes.
std::optional<std::string> stop_supervisor(ProgramRunner& runner, const Supervisor& supervisor,
                                           std::uint32_t own_uid) {
  const auto command = stop_command_for(supervisor, own_uid);
  if (!command) return command.error();
  // The program's output goes to an empty function; the outcome is told from the exit status, the
  // signal and the first error line.
  const auto ran = runner.run(
      command->program, command->arguments, [](std::string_view) {},
      RunLimits{.time_limit = kStopTimeLimit,
                .output_limit = std::nullopt,
                .stop = nullptr,
                .input = {}});
  if (!ran) {
    const RunFailure& failure = ran.error();
    switch (failure.kind) {
      case RunFailure::Kind::system_error:
        // ENOENT gets words of its own, since a missing program calls for something else than one
        // that can't be started.
        if (failure.system.code == ENOENT) {
          return command->program + " is not installed (" + failure.system.describe() + ")";
        }
        return "cannot run " + command->program + ": " + failure.system.describe();
      case RunFailure::Kind::timed_out:
        return command->program + " did not finish within " +
               std::to_string(kStopTimeLimit.count()) + " s";
      // Neither an output limit nor a stop handle was passed above, so these two share the plain
      // text after the switch.
      case RunFailure::Kind::output_too_large:
      case RunFailure::Kind::stopped: break;
    }
    return command->program + " was stopped";
  }
  if (!ran->signal && ran->exit_status == 0) return std::nullopt;
  std::string text = ran->first_error_line;
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Tested after the trimming, so a line of nothing but spaces and carriage returns also falls
  // back to the signal or the status.
  if (text.empty()) {
    text = ran->signal
               ? command->program + " was killed by signal " + std::to_string(*ran->signal)
               : command->program + " exited with status " + std::to_string(ran->exit_status);
  }
  // Root is left out, as sudo would give it no further rights. The test reads the program's own
  // result, not `text`: systemctl ending with status 4 and no error line gives "systemctl exited
  // with status 4", then the marker, then the sudo line.
  if (own_uid != 0 && says_not_allowed(*command, *ran)) {
    text += kAdministratorMarker;
    text += administrator_command(*command);
  }
  return text;
}

}  // namespace tidewatch
