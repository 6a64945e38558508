#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// A TCP socket on its way out that no process holds any more, yet that keeps
// its local port from a new bind for a while.
struct ClosingSocket {
  std::string state;             // as lsof spells it: "TIME_WAIT", "FIN_WAIT2", …
  std::string local_address;     // as the port records write it
  std::uint32_t expires_ms = 0;  // the kernel's timer: how long until it goes, at most

  bool operator==(const ClosingSocket&) const = default;
};

// What the system says about one local port beyond the sockets the scan
// attributes: what the answer to "why can a server not bind it?" rests on.
class PortProbe {
 public:
  virtual ~PortProbe() = default;

  // The TCP sockets of this network namespace whose local port is `port`,
  // in a closing state and held by no process.
  virtual Expected<std::vector<ClosingSocket>, SystemError> closing_sockets(std::uint16_t port) = 0;

  // Binds a new socket to the any-address (0.0.0.0, or [::] with `ipv6`) and
  // `port`, and closes it at once: never listened on, never sent from.
  // Nothing when the bind worked; the system error of the socket or the bind.
  virtual std::optional<SystemError> try_bind(bool udp, bool ipv6, bool reuse_address,
                                              std::uint16_t port) = 0;

  // The first port an ordinary user may bind (ip_unprivileged_port_start);
  // nothing where the system does not say.
  virtual std::optional<std::uint32_t> unprivileged_port_start() = 0;

  // Whether this program may bind below that port (CAP_NET_BIND_SERVICE).
  virtual bool may_bind_privileged() = 0;

  // The ports kept out of automatic assignment, as the system lists them
  // ("8080,9000-9010"); nothing where it does not say.
  virtual std::optional<std::string> reserved_ports() = 0;

  // Whether the scan sees every process's descriptors: run as administrator
  // (or as the socket's user, `uid`) from the machine's first PID namespace,
  // outside which no process can hide.
  virtual bool sees_processes_of(std::uint32_t uid) = 0;
};

PortProbe& system_port_probe();

}  // namespace tidewatch
