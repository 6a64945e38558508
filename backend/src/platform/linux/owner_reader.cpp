// One process's sockets and what owns them, from procfs (proc(5)): its fd/
// links ("socket:[INODE]"), stat, cmdline, cgroup and ns/net, each read
// through the one descriptor of /proc/PID the walk opened. getdents64(2) and
// readlinkat(2) only: a descriptor's target is never stat'ed or opened, so a
// dead network or FUSE mount behind one cannot stall the read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/cgroup.hpp"
#include "platform/linux/proc_directory.hpp"
#include "platform/linux/proc_links.hpp"
#include "platform/linux/proc_stat.hpp"
#include "platform/linux/socket_owners.hpp"
#include "platform/posix/interrupted.hpp"
#include "platform/process_snapshot.hpp"
#include "text/numbers.hpp"

namespace tidewatch {
namespace {

// "socket:[18446744073709551615]" is 29 bytes; a link this long or longer is
// something else, whatever its end.
constexpr std::size_t kLinkBufferSize = 64;

// The whole of the file `name` under `directory`, in `contents`; 0 or the
// error number of the open or read that failed.
int read_file_at(int directory, const char* name, std::string& contents) {
  constexpr std::size_t kLeastRoom = 4096;
  const Descriptor file(
      retry_interrupted([&] { return ::openat(directory, name, O_RDONLY | O_CLOEXEC); }));
  if (!file) return errno;
  std::size_t used = 0;
  for (;;) {
    if (contents.size() - used < kLeastRoom) contents.resize(std::max(2 * used, used + kLeastRoom));
    const ssize_t count = retry_interrupted(
        [&] { return ::read(file.get(), contents.data() + used, contents.size() - used); });
    if (count < 0) {
      contents.clear();
      return errno;
    }
    if (count == 0) break;
    used += static_cast<std::size_t>(count);
  }
  contents.resize(used);
  return 0;
}

using Outcome = OwnerRead::Outcome;

OwnerRead read_as(Outcome outcome) {
  OwnerRead read;
  read.outcome = outcome;
  return read;
}

// What an error reading a process's file means: it ended, or it is another
// user's, or it is left out, or (as a failure) the walk must stop.
Expected<OwnerRead, SystemError> outcome_of(int error) {
  if (is_exhausted(error)) return Expected<OwnerRead, SystemError>::failure({error});
  return read_as(is_refused(error) ? Outcome::hidden : Outcome::gone);
}

}  // namespace

OwnerReader::OwnerReader() : entries_(kEntriesBufferSize) {}

Expected<OwnerRead, SystemError> OwnerReader::read(int proc_pid_directory, Pid pid) {
  using Result = Expected<OwnerRead, SystemError>;
  sockets_.clear();
  {
    const Descriptor descriptors(open_directory_at(proc_pid_directory, "fd"));
    if (!descriptors) return outcome_of(errno);
    const int error = for_each_entry(descriptors.get(), entries_, [&](const char* name) {
      const auto fd = parse_unsigned<unsigned>(name);  // and not "." or ".."
      if (!fd || *fd > static_cast<unsigned>(std::numeric_limits<int>::max())) return 0;
      char link[kLinkBufferSize];
      const ssize_t length = ::readlinkat(descriptors.get(), name, link, sizeof link);
      if (length < 0) {
        // Closed since it was listed; the others are still the process's.
        if (errno == ENOENT) return 0;
        return errno;
      }
      if (static_cast<std::size_t>(length) == sizeof link) return 0;
      if (auto inode = socket_inode_from_link({link, static_cast<std::size_t>(length)})) {
        sockets_.push_back({.fd = static_cast<int>(*fd), .inode = *inode});
      }
      return 0;
    });
    if (error != 0) return outcome_of(error);
  }
  // A zombie's fd/ is empty: it holds nothing any more.
  if (sockets_.empty()) return read_as(Outcome::no_sockets);

  OwnerRead read = read_as(Outcome::owner);
  SocketOwner& owner = read.owner;
  owner.pid = pid;

  // ENOENT is a process that is still there without the link: a zombie,
  // whose namespaces are gone, or a kernel built without network
  // namespaces. Once reaped, it is ESRCH.
  char link[kLinkBufferSize];
  if (const ssize_t length = ::readlinkat(proc_pid_directory, "ns/net", link, sizeof link);
      length < 0) {
    if (errno == ESRCH || is_exhausted(errno)) return outcome_of(errno);
  } else if (static_cast<std::size_t>(length) < sizeof link) {
    owner.netns = netns_inode_from_link({link, static_cast<std::size_t>(length)});
  }

  // Every user may read stat and cgroup: failing, the process has gone.
  if (const int error = read_file_at(proc_pid_directory, "stat", stat_); error != 0) {
    return outcome_of(error);
  }
  const auto status = parse_proc_stat(stat_);
  const auto comm = comm_from_proc_stat(stat_);
  if (!status || !comm) return read_as(Outcome::gone);
  if (!status->ended) owner.start_time = status->start_time;
  owner.parent = status->parent;

  std::vector<std::string> arguments;
  if (const int error = read_file_at(proc_pid_directory, "cmdline", cmdline_); error == 0) {
    arguments = parse_proc_cmdline(cmdline_);
  } else if (has_vanished(error) || is_exhausted(error)) {
    return outcome_of(error);
  }
  // Otherwise hidden from us (hidepid, a hardened kernel): the process is
  // there, its arguments are not ours to see.
  owner.name = whole_name_from_comm(*comm, arguments);
  owner.command_line = join_arguments(arguments);

  if (const int error = read_file_at(proc_pid_directory, "cgroup", cgroup_); error == 0) {
    owner.supervisor = supervisor_from_cgroup(cgroup_);
    owner.pod = kubernetes_pod_from_cgroup(cgroup_);
  } else if (has_vanished(error) || is_exhausted(error)) {
    return outcome_of(error);
  }

  // fd/ lists descriptors in order; sorted here so that nothing rests on it.
  std::sort(sockets_.begin(), sockets_.end(),
            [](const SocketDescriptor& a, const SocketDescriptor& b) { return a.fd < b.fd; });
  owner.sockets.assign(sockets_.begin(), sockets_.end());
  return Result(std::move(read));
}

}  // namespace tidewatch
