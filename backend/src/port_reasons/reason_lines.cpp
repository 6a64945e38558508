/*
 * Words the findings about a port in English, the verdict first and the supporting facts after it.
 * why_lines lets deciding_bind choose the try that settles the verdict, and cause names one reason
 * for a failure: a holder, else an unowned socket, else closing connections. The later sections
 * test those conditions again, so that an unowned socket or closing connections already named in
 * the verdict are not repeated, while those passed over still get a line. A change to the order in
 * cause therefore has to be made in those tests too.
 */
#include "port_reasons/reason_lines.hpp"

#include <cerrno>

#include "port_scanner/port_scanner.hpp"
#include "text/printable.hpp"

namespace tidewatch {
namespace {

// `one` and `many` may carry the verb as well, as in "connection is" and "connections are". Zero
// takes the plural.
std::string plural(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + ' ' + std::string(count == 1 ? one : many);
}

// "42 s", rounded up: a socket with 200 ms left is still there now.
std::string seconds_text(std::uint32_t milliseconds) {
  // Adding 999 before the integer division rounds up: 200 gives 1 s, 41200 gives 42 s, and 42000
  // stays 42 s.
  return std::to_string((milliseconds + 999) / 1000) + " s";
}

// The counterpart of deciding_bind with SO_REUSEADDR set. Null means that try was not made, and
// why_lines then says nothing about it.
const BindResult* tcp_with_reuse(const WhyPort& why) {
  for (const BindResult& result : why.bind) {
    // cppcheck-suppress useStlAlgorithm
    if (result.protocol == "TCP" && result.address == "0.0.0.0" && result.reuse_address) {
      return &result;
    }
  }
  return nullptr;
}

std::string socket_words(std::string_view protocol, std::string_view local_address,
                         std::string_view state) {
  std::string text = std::string(protocol) + ' ' + printable(local_address);
  if (state != "UNKNOWN") text += ' ' + std::string(state);
  return text;
}

std::string process_words(const PortInfo& record) {
  std::string text = printable(record.process_name) + " (pid " + std::to_string(record.pid) + ")";
  if (record.process_name == "docker-proxy") {
    if (const auto target = docker_proxy_target(record.command)) {
      text += ", forwarding to container " + printable(*target);
    }
  }
  return text;
}

std::string closing_words(const ClosingSummary& closing) {
  std::string states;
  for (const auto& [state, count] : closing.states) {
    if (!states.empty()) states += ", ";
    states += state;
    // With a single state its count would only repeat the total. Two states read "3 connections
    // are closing (TIME_WAIT 2, FIN_WAIT2 1, up to 42 s left)".
    if (closing.states.size() > 1) states += ' ' + std::to_string(count);
  }
  return plural(closing.count, "connection is", "connections are") + " closing (" + states +
         ", up to " + seconds_text(closing.longest_ms) + " left)";
}

std::string unowned_words(const UnownedSocket& socket) {
  switch (socket.reason) {
    case UnownedSocket::Reason::another_user:
      return "a socket of user " + printable(socket.owner) +
             " holds it (another user's process: run as administrator to see which)";
    case UnownedSocket::Reason::no_process:
      return "a " + socket_words(socket.protocol, socket.local_address, socket.state) +
             " socket holds it that no process has open (its descriptor is in flight between "
             "processes, or was never taken up)";
    case UnownedSocket::Reason::out_of_sight:
      return "a socket of user " + printable(socket.owner) +
             " holds it whose process is out of sight here (in another PID namespace)";
  }
  return {};
}

// The main cause of a failed bind, from what was found beside it.
std::string cause(const WhyPort& why, const SystemError& error) {
  // A refusal can have other grounds than the port number, so the threshold is blamed only when
  // `privileged` is set too; otherwise the plain error text below is used. 1024 is the kernel's
  // default, for when the setting is not known.
  if ((error.code == EACCES || error.code == EPERM) && why.privileged) {
    return std::to_string(why.port) + " is below ip_unprivileged_port_start (" +
           std::to_string(why.unprivileged_port_start.value_or(1024)) +
           ") and this user may not bind below it (" + error.message() + ")";
  }
  // Only EADDRINUSE says that something occupies the port. For other errors, naming a holder would
  // give a wrong cause.
  if (error.code != EADDRINUSE) return "the bind failed (" + error.message() + ")";
  // Goes from the most telling finding to the least: a process with a pid, then a socket without a
  // known process, then connections that go away by themselves.
  if (!why.holders.empty()) {
    std::string text = process_words(why.holders.front());
    if (why.holders.size() > 1) text += " and " + plural(why.holders.size() - 1, "more", "more");
    return text + " holds it";
  }
  if (!why.unowned.empty()) return unowned_words(why.unowned.front());
  if (why.closing) return closing_words(*why.closing);
  return "it is in use (" + error.message() + "), and nothing that holds it is in sight here";
}

std::string namespace_words(const PortInfo& record) {
  if (!record.network_namespace) return "another network namespace";
  return std::string(kind_name(record.network_namespace->kind)) + ' ' +
         printable(record.network_namespace->name);
}

}  // namespace

// The result points into why.bind, so it holds only while `why` lives and its list is unchanged.
// When both protocols were asked about, `protocol` is empty and TCP decides; a failed UDP bind
// then does not alter the verdict.
const BindResult* deciding_bind(const WhyPort& why) {
  const std::string_view protocol = why.protocol == "UDP" ? "UDP" : "TCP";
  for (const BindResult& result : why.bind) {
    // cppcheck-suppress useStlAlgorithm
    if (result.protocol == protocol && result.address == "0.0.0.0" && !result.reuse_address) {
      return &result;
    }
  }
  return nullptr;
}

std::string bind_words(const BindResult& result) {
  return result.error ? result.error->message() : std::string("ok");
}

std::vector<std::string> why_lines(const WhyPort& why) {
  const std::string port = std::to_string(why.port);
  std::vector<std::string> lines;
  const BindResult* decided = deciding_bind(why);
  // Each of the three branches adds exactly one line, which to_json takes as its summary.
  if (decided == nullptr) {
    lines.push_back("Whether a server can bind " + port + " is not known: no bind was tried");
  } else if (!decided->error) {
    lines.push_back("A server can bind " + port + " now");
  } else {
    lines.push_back("A server cannot bind " + port + " now: " + cause(why, *decided->error));
  }
  // TIME_WAIT connections block a plain TCP bind but not one with SO_REUSEADDR, so after a failure
  // this second try shows whether a server that sets the option must wait.
  if (decided != nullptr && decided->error && decided->protocol == "TCP") {
    if (const BindResult* reuse = tcp_with_reuse(why)) {
      lines.push_back(reuse->error ? "With SO_REUSEADDR it cannot bind either (" +
                                         reuse->error->message() + ")"
                                   : "With SO_REUSEADDR it binds: a server that sets it can "
                                     "start now");
    }
  }
  std::string tried = "Binds tried as this user:";
  for (std::size_t i = 0; i < why.bind.size(); ++i) {
    const BindResult& result = why.bind[i];
    tried += (i == 0 ? " " : "; ") + result.protocol + ' ' + result.address + ':' + port +
             (result.reuse_address ? " with SO_REUSEADDR: " : ": ") + bind_words(result);
  }
  if (!why.bind.empty()) lines.push_back(tried);
  for (const PortInfo& record : why.holders) {
    // cppcheck-suppress useStlAlgorithm
    lines.push_back("Held by " + process_words(record) + ": " +
                    socket_words(record.protocol, record.local_address, record.state));
  }
  // cause words only the first unowned socket, so only index 0 can be left out. When the bind
  // worked, or failed for another reason than EADDRINUSE, that one is listed here as well.
  for (std::size_t i = 0; i < why.unowned.size(); ++i) {
    const UnownedSocket& socket = why.unowned[i];
    // The first one is the headline's cause already when nothing else held it.
    if (i == 0 && why.holders.empty() && decided != nullptr && decided->error &&
        decided->error->code == EADDRINUSE)
      continue;
    lines.push_back(socket_words(socket.protocol, socket.local_address, socket.state) + ": " +
                    unowned_words(socket));
  }
  // The exact opposite of the path on which cause reaches closing_words: no holders, no unowned
  // sockets and a bind failed with EADDRINUSE. The null test has to stay ahead of the uses of
  // `decided`.
  if (why.closing && (!why.holders.empty() || !why.unowned.empty() || !decided || !decided->error ||
                      decided->error->code != EADDRINUSE)) {
    lines.push_back("On " + port + ", " + closing_words(*why.closing));
  }
  if (why.closing_error) {
    lines.push_back("The closing connections could not be listed: " + *why.closing_error);
  }
  for (const PortInfo& record : why.elsewhere) {
    // cppcheck-suppress useStlAlgorithm
    lines.push_back("In " + namespace_words(record) +
                    " (no bind here is kept from working): " + process_words(record) + ", " +
                    socket_words(record.protocol, record.local_address, record.state));
  }
  if (why.forwards) {
    for (const Forward& forward : *why.forwards) {
      std::string line =
          "A DNAT rule (" + printable(forward.family) + ' ' + printable(forward.table) + ' ' +
          printable(forward.chain) + ") sends traffic for " + port + " to " +
          printable(forward.target_address) + ':' + std::to_string(forward.target_port);
      if (forward.listener) {
        line += ", where " + process_words(*forward.listener) + " listens";
        if (forward.listener->network_namespace) {
          line += " in " + namespace_words(*forward.listener);
        }
      }
      lines.push_back(line + ": it never reaches a listener here");
    }
    if (why.forwards_unread > 0) {
      lines.push_back(plural(why.forwards_unread, "DNAT rule", "DNAT rules") +
                      " could not be read and may take " + port + " too");
    }
    // Saying that no rule takes the port requires that none was found and none was left unread,
    // since an unread rule might take it. Otherwise only the remark on legacy iptables is added.
    if (why.forwards->empty() && why.forwards_unread == 0) {
      lines.push_back("No DNAT rule of nftables takes " + port +
                      " (rules of legacy iptables are not seen)");
    } else {
      lines.push_back("Rules of legacy iptables are not seen");
    }
  } else if (why.forwards_error) {
    lines.push_back("The forwarding rules were not read: " + *why.forwards_error);
  }
  // After EACCES on a privileged port, cause has already put this threshold in the verdict. With
  // other outcomes, a successful bind among them, it is still worth a line.
  if (why.privileged && !(decided && decided->error && decided->error->code == EACCES)) {
    lines.push_back(port + " is below ip_unprivileged_port_start (" +
                    std::to_string(why.unprivileged_port_start.value_or(1024)) +
                    ") and this user lacks CAP_NET_BIND_SERVICE");
  }
  // The reservation does not stop a server that asks for the port by number, so a successful bind
  // is mentioned to keep the line from reading as an obstacle.
  if (why.reserved) {
    lines.push_back(port +
                    " is in ip_local_reserved_ports: it is kept out of automatic "
                    "assignment (port 0, outgoing connections)" +
                    std::string(why.free() ? "; the bind to it above worked" : ""));
  }
  return lines;
}

}  // namespace tidewatch
