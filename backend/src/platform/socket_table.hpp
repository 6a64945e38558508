#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// An internet socket as the kernel lists it, whoever holds it. Addresses and
// ports are written the way lsof writes them, so they can be set beside
// lsof's lines and shown in the same form.
struct KernelSocket {
  std::uint16_t port = 0;  // the far end's for a connection, else the local one
  std::string protocol;    // "TCP" or "UDP"
  std::string state;       // a TCP state as lsof spells it; "UNKNOWN" for UDP
  std::string local_address;
  std::optional<std::string> remote_address;  // nothing unless connected
  std::string family;                         // "IPv4" or "IPv6"
  std::string socket_id;                      // as lsof's DEVICE column names it
  std::uint32_t uid = 0;
  std::string owner;  // the uid's user name, or the number when no user has it

  bool operator==(const KernelSocket&) const = default;
};

// The kernel's own list of sockets, which it shows to every user, unlike the
// processes that hold them.
class SocketTable {
 public:
  virtual ~SocketTable() = default;

  // The sockets of this network namespace that a process holds (not those
  // only the kernel still keeps, such as connections in TIME_WAIT). Fails
  // when the kernel's list cannot be read.
  virtual Expected<std::vector<KernelSocket>, SystemError> list_sockets() = 0;

  // The user this program runs as (its effective user id), by whose rights
  // lsof sees processes; 0 is the administrator.
  virtual std::uint32_t viewer_uid() = 0;
};

SocketTable& system_socket_table();

// The name of the user with this id, or the id in decimal when there is none.
std::string user_name(std::uint32_t uid);

}  // namespace tidewatch
