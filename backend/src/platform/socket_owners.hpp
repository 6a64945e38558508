#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/pid.hpp"
#include "platform/process_table.hpp"
#include "platform/supervisor.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// One descriptor of a process that refers to a socket.
struct SocketDescriptor {
  int fd = 0;
  std::uint64_t inode = 0;  // the socket's inode, as the descriptor's link names it

  bool operator==(const SocketDescriptor&) const = default;
};

// A process that holds at least one socket, with what a record says of the
// process. Everything here is read from one look at the process: should it
// end and its pid go to another while the walk runs, nothing of the newcomer
// is mixed into it.
struct SocketOwner {
  Pid pid = 0;
  std::string name;          // the whole name (the kernel's, completed from argv[0] when cut)
  std::string command_line;  // the arguments joined with single spaces; empty when none or hidden
  std::optional<StartTime> start_time;  // nothing for a process that has ended (a zombie)
  Pid parent = 0;
  std::optional<Supervisor> supervisor;
  std::string pod;                        // a Kubernetes pod's UID, from the process's cgroup
  std::optional<std::uint64_t> netns;     // its network namespace's inode; nothing when unreadable
  std::vector<SocketDescriptor> sockets;  // in descriptor order

  bool operator==(const SocketOwner&) const = default;
};

struct OwnerWalk {
  std::vector<SocketOwner> owners;  // by pid, ascending
  // Processes whose descriptors this program may not read (another user's,
  // as an ordinary user): their sockets have no owner in the walk.
  std::size_t hidden = 0;
};

// The processes of the machine and the sockets their descriptors hold, as
// the process table says of them now.
class SocketOwners {
 public:
  virtual ~SocketOwners() = default;

  // Every process whose descriptors this program may read and that holds at
  // least one socket. Fails only when the list of processes cannot be read.
  virtual Expected<OwnerWalk, SystemError> walk() = 0;
};

SocketOwners& system_socket_owners();

}  // namespace tidewatch
