#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// The kernel's own name for one socket, as its socket list gives it: what it
// takes to find that very socket again and act on it. A new socket on the
// same addresses has another cookie.
struct SocketIdentity {
  int family = 0;    // AF_INET or AF_INET6
  int protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
  // In network byte order; an IPv4 address fills the first four bytes.
  std::array<std::uint8_t, 16> local_address{};
  std::array<std::uint8_t, 16> remote_address{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t interface = 0;  // the device it is bound to, 0 for none
  std::uint64_t cookie = 0;

  bool operator==(const SocketIdentity&) const = default;
};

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
  // Where the kernel's list says more than /proc/net does (sock_diag):
  std::optional<SocketIdentity> identity{};
  std::optional<std::uint64_t> bytes_sent{};  // TCP: bytes the peer acknowledged
  std::optional<std::uint64_t> bytes_received{};

  bool operator==(const KernelSocket&) const = default;
};

using SocketList = Expected<std::vector<KernelSocket>, SystemError>;

// One socket of the kernel's list as it came, not yet written in lsof's
// form: a hundred bytes where the written socket takes over three hundred,
// which counts when a scan holds 100,000 of them.
struct ListedSocket {
  SocketIdentity identity;
  std::uint8_t state = 0;  // the kernel's TCP state number (include/net/tcp_states.h)
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;  // 0 when no process holds it (TIME_WAIT, not yet accepted)
  // From tcp_info, when the kernel sent it and it is long enough to hold them.
  std::optional<std::uint64_t> bytes_acked;
  std::optional<std::uint64_t> bytes_received;

  bool operator==(const ListedSocket&) const = default;
};

// The socket in the form lsof writes it; nothing for a socket no process
// holds and for one without a port to show (unbound). `owner` is left empty.
std::optional<KernelSocket> kernel_socket(const ListedSocket& socket);

// What one look at the kernel's list saw: the sockets as they came, and
// those a list gave already written (/proc/net, which has no cookies).
struct SocketListing {
  std::vector<ListedSocket> listed;
  std::vector<KernelSocket> written;
};

// One look at the kernel's list, taken when the look was made, its sockets
// not yet written in lsof's form: what must come after the look can start
// while they are written.
class SocketLook {
 public:
  virtual ~SocketLook() = default;
  // The sockets the look saw, or why it saw none; asked for once, as is
  // listing().
  virtual SocketList sockets() = 0;

  // The same sockets, not written out: for a caller that writes only those
  // it needs. Unless a look can do better, they are all written.
  virtual Expected<SocketListing, SystemError> listing() {
    auto written = sockets();
    if (!written) return Expected<SocketListing, SystemError>::failure(written.error());
    return SocketListing{{}, std::move(*written)};
  }
};

// The kernel's own list of sockets, which it shows to every user, unlike the
// processes that hold them.
class SocketTable {
 public:
  virtual ~SocketTable() = default;

  // A look at the kernel's list now, as list_sockets() would answer it.
  // Unless a table can do better, the look is the whole listing.
  virtual std::unique_ptr<SocketLook> look() {
    class Listed final : public SocketLook {
     public:
      explicit Listed(SocketList listed) : listed_(std::move(listed)) {}
      SocketList sockets() override { return std::move(listed_); }

     private:
      SocketList listed_;
    };
    return std::make_unique<Listed>(list_sockets());
  }

  // The sockets of this network namespace that a process holds (not those
  // only the kernel still keeps, such as connections in TIME_WAIT). Fails
  // when the kernel's list cannot be read.
  virtual Expected<std::vector<KernelSocket>, SystemError> list_sockets() = 0;

  // The TCP socket with this cookie in a fresh look at the kernel's list,
  // or nothing when no socket has it. Fails when the kernel gives no list
  // with cookies.
  virtual Expected<std::optional<KernelSocket>, SystemError> find_tcp_socket(
      std::uint64_t cookie) = 0;

  // Destroys the socket `identity` names, as a reset from the peer would:
  // its holder sees the connection end and its peer gets a reset. Nothing
  // when it did; the system error otherwise (EPERM without the rights,
  // EOPNOTSUPP where the kernel cannot, ENOENT or ESTALE when it is gone).
  virtual std::optional<SystemError> destroy_socket(const SocketIdentity& identity) = 0;

  // The user this program runs as (its effective user id), by whose rights
  // lsof sees processes; 0 is the administrator.
  virtual std::uint32_t viewer_uid() = 0;
};

SocketTable& system_socket_table();

}  // namespace tidewatch
