#include "main/command_line.hpp"

#include <iostream>
#include <ostream>
#include <vector>

#include "main/application.hpp"
#include "main/port_answer.hpp"
#include "main/why_answer.hpp"
#include "platform/platform.hpp"
#include "remote/remote_work.hpp"
#include "remote/ssh_transport.hpp"
#include "shell/shell.hpp"
#include "text/numbers.hpp"

namespace tidewatch {
namespace {

constexpr int kUsageError = 2;

// Digits only, 1 to 65535: port 0 asks the system for any port, which
// nothing can hold.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto port = parse_unsigned<std::uint16_t>(text);
  if (!port || *port == 0) return std::nullopt;
  return port;
}

CommandLine usage_error(std::string problem) {
  CommandLine line;
  line.action = CommandLine::Action::usage_error;
  line.problem = std::move(problem);
  return line;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The value of the option `name` at arguments[i]: after its '=', or else the
// next argument, which it then uses up.
std::optional<std::string_view> option_value(std::span<const std::string_view> arguments,
                                             std::size_t& i, std::string_view name) {
  const std::string_view argument = arguments[i];
  // `name` is the argument up to any '=', so a longer argument has one: "--port=80" gives 6 < 9
  // and the value "80" from offset 7. "--port=" gives an empty value, not the next argument.
  if (name.size() < argument.size()) return argument.substr(name.size() + 1);
  // Taken even if it looks like an option: in "--port --json" the value is "--json", which then
  // fails as a port. Moving `i` keeps the caller's loop from reading it again.
  if (i + 1 < arguments.size()) return arguments[++i];
  return std::nullopt;
}

void write_usage(const shell::AppDescription& description, std::ostream& stream) {
  const std::string& name = description.program_name;
  stream << "Usage: " << name << " [--show-port PORT]\n"
         << "       " << name << " --port PORT [--host [USER@]HOST[:PORT]] [--json]\n"
         << "       " << name << " --why PORT [--protocol tcp|udp] [--json]\n"
         << "       " << name << " --help | --version\n";
}

}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> arguments) {
  CommandLine line;
  std::optional<std::string_view> alone;        // --help, -h or --version
  std::optional<std::string_view> port_option;  // --port, --why or --show-port
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view argument = arguments[i];
    if (argument == "--version" || argument == "--help" || argument == "-h") {
      if (!alone) alone = argument;
      continue;
    }
    if (argument == "--json") {
      line.json = true;
      continue;
    }
    const std::string_view name = argument.substr(0, argument.find('='));
    if (name == "--host") {
      if (line.host) return usage_error("'--host' given twice");
      const auto value = option_value(arguments, i, name);
      if (!value) return usage_error("'--host' needs a host name");
      if (const auto host = parse_ssh_host(*value); !host) {
        return usage_error("invalid host: " + host.error());
      }
      line.host = std::string(*value);
      continue;
    }
    if (name == "--protocol") {
      if (line.protocol) return usage_error("'--protocol' given twice");
      const auto value = option_value(arguments, i, name);
      if (!value) return usage_error("'--protocol' needs tcp or udp");
      if (*value == "tcp" || *value == "TCP") {
        line.protocol = "TCP";
      } else if (*value == "udp" || *value == "UDP") {
        line.protocol = "UDP";
      } else {
        return usage_error("invalid protocol " + quoted(*value) + ": expected tcp or udp");
      }
      continue;
    }
    if (name == "--port" || name == "--show-port" || name == "--why") {
      if (port_option == name) return usage_error(quoted(name) + " given twice");
      if (port_option) {
        return usage_error(quoted(*port_option) + " and " + quoted(name) + " cannot be combined");
      }
      port_option = name;
      const auto value = option_value(arguments, i, name);
      if (!value) return usage_error(quoted(name) + " needs a port number");
      line.port = parse_port(*value);
      if (!line.port) {
        return usage_error("invalid port " + quoted(*value) +
                           ": expected a number from 1 to 65535");
      }
      continue;
    }
    if (argument.starts_with('-')) return usage_error("unknown option " + quoted(argument));
    return usage_error("unexpected argument " + quoted(argument));
  }
  if (alone) {
    if (arguments.size() > 1) return usage_error(quoted(*alone) + " takes no other arguments");
    line.action = *alone == "--version" ? CommandLine::Action::print_version
                                        : CommandLine::Action::print_help;
    return line;
  }
  if (line.json && port_option != "--port" && port_option != "--why") {
    return usage_error("'--json' needs '--port' or '--why'");
  }
  if (line.protocol && port_option != "--why") return usage_error("'--protocol' needs '--why'");
  if (line.host && port_option != "--port") return usage_error("'--host' needs '--port'");
  line.action = port_option == "--port"  ? CommandLine::Action::print_port
                : port_option == "--why" ? CommandLine::Action::print_why
                                         : CommandLine::Action::open_window;
  return line;
}

std::variant<int, shell::StartRequest> answer_command_line(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLine line = parse_command_line(arguments);
  const shell::AppDescription description = application_description();
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
  switch (line.action) {
    case CommandLine::Action::open_window: return shell::StartRequest{.show_port = line.port};
    case CommandLine::Action::print_version:
      out << description.program_name << ' ' << description.version << '\n';
      return 0;
    case CommandLine::Action::print_help:
      write_usage(description, out);
      out << "Shows which process holds which network port, in a window, and ends a\n"
             "chosen process after you confirm.\n"
             "\n"
             "      --show-port PORT  open the window searched for PORT; with a window\n"
             "                        already open, bring that one forward instead\n"
             "      --port PORT       print what holds local port PORT, without a window;\n"
             "                        exit status 0 when something holds it, 1 when\n"
             "                        nothing does, 2 on an error\n"
             "      --host HOST       with --port: the port of HOST ([user@]host[:port],\n"
             "                        a name from ~/.ssh/config), over ssh\n"
             "      --why PORT        tell why a server can or cannot bind local port\n"
             "                        PORT now, from binds tried as this user; exit\n"
             "                        status 0 when it can, 1 when it cannot, 2 on an\n"
             "                        error\n"
             "      --protocol PROTO  with --why: tcp or udp only (default: both)\n"
             "      --json            with --port: print the records as a JSON array;\n"
             "                        with --why: print the findings as a JSON object\n"
             "  -h, --help            print this help and exit\n"
             "      --version         print the version and exit\n";
      return 0;
    case CommandLine::Action::print_port:
      if (line.host) {
        const RemoteTarget target{.host = *parse_ssh_host(*line.host), .sudo = false};
        const int status = answer_remote_port(system_ssh_transport(), target, *line.port, line.json,
                                              wants_colour(1), out, err);
        system_ssh_transport().close_connections();
        return status;
      }
      return answer_port(system_platform(), *line.port, line.json, wants_colour(1), out, err);
    case CommandLine::Action::print_why:
      return answer_why(system_platform(), *line.port, line.protocol, line.json, wants_colour(1),
                        out, err);
    case CommandLine::Action::usage_error: break;
  }
  err << description.program_name << ": " << line.problem << '\n';
  write_usage(description, err);
  return kUsageError;
}

}  // namespace tidewatch
