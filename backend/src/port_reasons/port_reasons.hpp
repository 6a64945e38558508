#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/port_probe.hpp"
#include "port_scanner/port_info.hpp"

namespace tidewatch {

// Why a server can or cannot bind one local port, from what the machine
// shows and from binds actually tried: the answer of why_port and of
// `tidewatch --why N`. The findings are gathered in commands/why_port; what
// is here only reads them.

// The connections on the port that no process holds any more but that the
// kernel keeps while they close.
struct ClosingSummary {
  std::size_t count = 0;
  std::vector<std::pair<std::string, std::size_t>> states;  // by state, in first-seen order
  std::uint32_t longest_ms = 0;                             // the longest timer left

  bool operator==(const ClosingSummary&) const = default;
};

// Tallies closing sockets; nothing when there are none.
std::optional<ClosingSummary> summarize_closing(const std::vector<ClosingSocket>& sockets);

// A socket on the port that no descriptor the scan saw holds.
struct UnownedSocket {
  enum class Reason {
    another_user,  // an ordinary user's scan cannot see that user's processes
    no_process,    // the scan sees every process that could hold it: none does
    out_of_sight,  // a process outside this PID namespace may hold it
  };
  std::string protocol;
  std::string state;
  std::string local_address;
  std::string owner;  // the socket's user, for the texts
  Reason reason = Reason::another_user;

  bool operator==(const UnownedSocket&) const = default;
};

// A DNAT rule of this network namespace's firewall whose match takes the port.
struct Forward {
  std::string family;  // nft's: "ip", "ip6", "inet"
  std::string table;
  std::string chain;
  std::string target_address;
  std::uint16_t target_port = 0;
  // The socket listening at the target, in whichever namespace of this
  // machine has it; nothing when none is known.
  std::optional<PortInfo> listener{};

  bool operator==(const Forward&) const = default;
};

// One bind tried as this user.
struct BindResult {
  std::string protocol;  // "TCP" or "UDP"
  std::string address;   // "0.0.0.0" or "[::]"
  bool reuse_address = false;
  std::optional<SystemError> error;  // nothing: it bound
};

struct WhyPort {
  std::uint16_t port = 0;
  std::optional<std::string> protocol;  // "TCP" or "UDP"; nothing: both
  std::vector<PortInfo> holders;        // this network namespace's
  std::vector<PortInfo> elsewhere;      // other namespaces': no bind here is kept from working
  std::optional<ClosingSummary> closing;
  std::optional<std::string> closing_error;  // why the closing sockets could not be listed
  std::vector<UnownedSocket> unowned;
  std::optional<std::vector<Forward>> forwards;  // nothing when the rules could not be read
  std::size_t forwards_unread = 0;
  std::optional<std::string> forwards_error;
  bool privileged = false;
  std::optional<std::uint32_t> unprivileged_port_start;
  bool reserved = false;
  std::vector<BindResult> bind;

  // TCP on 0.0.0.0 without SO_REUSEADDR bound (UDP's, when only UDP was asked).
  bool free() const;
};

// The container's address and port a docker-proxy forwards to, from its
// command line ("-container-ip 172.17.0.2 -container-port 80"): "172.17.0.2:80".
std::optional<std::string> docker_proxy_target(std::string_view command);

// Whether `port` is in a list as ip_local_reserved_ports writes it:
// "8080,9000-9010"; an empty list holds none.
bool port_in_list(std::string_view list, std::uint16_t port);

// What the findings say, in English: the first line the verdict and its
// main cause ("A server cannot bind 8080 now: 3 connections are closing
// (TIME_WAIT, up to 42 s left)"), the others the rest of what was found.
// Names from processes are written printable.
std::vector<std::string> why_lines(const WhyPort& why);

// The object why_port resolves with; every member always present.
std::string to_json(const WhyPort& why);

}  // namespace tidewatch
