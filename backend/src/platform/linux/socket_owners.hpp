#pragma once

#include <string>
#include <vector>

#include "base/expected.hpp"
#include "base/pid.hpp"
#include "platform/socket_owners.hpp"
#include "platform/system_error.hpp"

namespace tidewatch {

// What one look at a process's /proc/PID directory found.
struct OwnerRead {
  enum class Outcome {
    owner,       // it holds a socket: `owner` says what of
    no_sockets,  // it holds none (most processes, kernel threads, zombies)
    hidden,      // its descriptors are not ours to read (another user's, as an ordinary user)
    gone,        // it ended while it was read, or its files said nothing readable
  };
  Outcome outcome = Outcome::gone;
  SocketOwner owner;
};

// Reads processes one after another for one thread of the walk, keeping its
// buffers from one process to the next.
class OwnerReader {
 public:
  OwnerReader();

  // Reads the process whose /proc/PID directory is open as
  // `proc_pid_directory`, every file through that descriptor: once the
  // process is reaped each of them fails (ESRCH), so a pid that has gone to
  // another process since the directory was opened lends that process's
  // start time, name or sockets to nothing. Fails only when this program
  // runs out of descriptors or memory, which would hide owners that exist.
  Expected<OwnerRead, SystemError> read(int proc_pid_directory, Pid pid);

 private:
  std::vector<char> entries_;              // getdents64's records of fd/
  std::vector<SocketDescriptor> sockets_;  // the process being read
  std::string stat_, cmdline_, cgroup_;    // its files
};

// The walk of every process, spread over `threads` threads (the calling
// one among them); 0 for as many as system_socket_owners() uses.
Expected<OwnerWalk, SystemError> walk_socket_owners(unsigned threads);

}  // namespace tidewatch
