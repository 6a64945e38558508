// The owners of the machine's sockets, from procfs (proc(5)): /proc/PID/fd's
// links ("socket:[INODE]"), stat, cmdline, cgroup and ns/net, each read
// through one descriptor of /proc/PID opened once per process. getdents64(2)
// and readlinkat(2) only: a descriptor's target is never stat'ed or opened,
// so a dead network or FUSE mount behind one cannot stall the walk.
#include "platform/linux/socket_owners.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/cgroup.hpp"
#include "platform/linux/proc_links.hpp"
#include "platform/linux/proc_stat.hpp"
#include "platform/posix/interrupted.hpp"
#include "platform/process_snapshot.hpp"
#include "text/numbers.hpp"

namespace tidewatch {
namespace {

// Room for about a thousand of fd/'s records per getdents64 call.
constexpr std::size_t kEntriesBufferSize = std::size_t{32} * 1024;
// "socket:[18446744073709551615]" is 29 bytes; a link this long or longer is
// something else, whatever its end.
constexpr std::size_t kLinkBufferSize = 64;
// One thread reads all of one process's descriptors, at some 3 us each in
// the kernel, so threads help up to the number of large holders. Measured at
// 100,000 sockets in six processes (bench/socket_owners_benchmark.cpp, 15
// CPUs): 321 ms on one thread, 195 on two, 128 on four, 80 on eight, and no
// less on twelve or fifteen.
constexpr unsigned kMostThreads = 8;

// A descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

int open_directory_at(int directory, const char* name) {
  return retry_interrupted(
      [&] { return ::openat(directory, name, O_DIRECTORY | O_RDONLY | O_CLOEXEC); });
}

bool has_vanished(int error) { return error == ENOENT || error == ESRCH; }
bool is_refused(int error) { return error == EACCES || error == EPERM; }
// Out of descriptors or memory: the walk cannot go on and say it is whole.
bool is_exhausted(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Calls `on_entry` with the NUL-terminated name of each entry of the open
// `directory`; 0, or the error number of the read that failed.
template <class OnEntry>
int for_each_entry(int directory, std::vector<char>& buffer, OnEntry&& on_entry) {
  // The kernel's records are glibc's struct dirent64, laid end to end.
  constexpr std::size_t kLengthOffset = offsetof(struct dirent64, d_reclen);
  constexpr std::size_t kNameOffset = offsetof(struct dirent64, d_name);
  for (;;) {
    const long count = retry_interrupted(
        [&] { return ::syscall(SYS_getdents64, directory, buffer.data(), buffer.size()); });
    if (count < 0) return errno;
    if (count == 0) return 0;
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(count);) {
      const char* const record = buffer.data() + offset;
      unsigned short length = 0;
      std::copy_n(record + kLengthOffset, sizeof length, reinterpret_cast<char*>(&length));
      if (length == 0) return EIO;  // never from a sound kernel; stops an endless loop
      if (const int error = on_entry(record + kNameOffset); error != 0) return error;
      offset += length;
    }
  }
}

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

namespace {

// What the walk's threads share: the pids, handed out one at a time, since
// a few processes may hold nearly all the sockets and sit side by side.
struct Work {
  int proc = -1;
  const std::vector<Pid>& pids;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
};

struct WorkerResult {
  std::vector<SocketOwner> owners;
  std::size_t hidden = 0;
  int error = 0;
  std::exception_ptr exception;
};

void run_worker(Work& work, WorkerResult& result) noexcept {
  try {
    OwnerReader reader;
    while (!work.stop.load(std::memory_order_relaxed)) {
      const std::size_t index = work.next.fetch_add(1, std::memory_order_relaxed);
      if (index >= work.pids.size()) break;
      const Pid pid = work.pids[index];
      char name[16] = {};
      std::to_chars(name, name + sizeof name - 1, pid);
      const Descriptor directory(open_directory_at(work.proc, name));
      int error = directory ? 0 : errno;
      if (directory) {
        auto read = reader.read(directory.get(), pid);
        if (!read) {
          error = read.error().code;
        } else if (read->outcome == Outcome::owner) {
          result.owners.push_back(std::move(read->owner));
        } else if (read->outcome == Outcome::hidden) {
          ++result.hidden;
        }
      } else if (is_refused(error)) {
        ++result.hidden;  // hidepid=1: listed, and not ours to open
      }
      if (is_exhausted(error)) {
        result.error = error;
        work.stop = true;
      }
    }
  } catch (...) {
    // Handed to the calling thread, which throws it once every thread is done.
    result.exception = std::current_exception();
    work.stop = true;
  }
}

// The pids listed in the open /proc, into `pids`; 0 or an error number.
int list_pids(int proc, std::vector<char>& buffer, std::vector<Pid>& pids) {
  // Only thread-group leaders are listed; threads hide under /proc/PID/task.
  return for_each_entry(proc, buffer, [&pids](const char* name) {
    if (const auto pid = parse_unsigned<Pid>(name)) pids.push_back(*pid);
    return 0;
  });
}

unsigned default_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1U, kMostThreads);
}

class LinuxSocketOwners final : public SocketOwners {
 public:
  Expected<OwnerWalk, SystemError> walk() override { return walk_socket_owners(0); }
};

}  // namespace

Expected<OwnerWalk, SystemError> walk_socket_owners(unsigned threads) {
  using Result = Expected<OwnerWalk, SystemError>;
  const Descriptor proc(open_directory_at(AT_FDCWD, "/proc"));
  if (!proc) return Result::failure({errno});
  std::vector<Pid> pids;
  {
    std::vector<char> buffer(kEntriesBufferSize);
    if (const int error = list_pids(proc.get(), buffer, pids); error != 0) {
      return Result::failure({error});
    }
  }

  if (threads == 0) threads = default_threads();
  threads = static_cast<unsigned>(
      std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(pids.size(), 1)));
  Work work{.proc = proc.get(), .pids = pids};
  std::vector<WorkerResult> results(threads);
  std::vector<std::thread> workers;
  workers.reserve(threads - 1);
  for (unsigned index = 1; index < threads; ++index) {
    try {
      workers.emplace_back(run_worker, std::ref(work), std::ref(results[index]));
    } catch (const std::system_error&) {
      break;  // no more threads now: those started and this one share the pids
    }
  }
  run_worker(work, results.front());
  for (std::thread& worker : workers) worker.join();

  OwnerWalk walk;
  std::size_t count = 0;
  for (const WorkerResult& result : results) {
    if (result.exception) std::rethrow_exception(result.exception);
    if (result.error != 0) return Result::failure({result.error});
    count += result.owners.size();
  }
  walk.owners.reserve(count);
  for (WorkerResult& result : results) {
    std::move(result.owners.begin(), result.owners.end(), std::back_inserter(walk.owners));
    walk.hidden += result.hidden;
  }
  std::sort(walk.owners.begin(), walk.owners.end(),
            [](const SocketOwner& a, const SocketOwner& b) { return a.pid < b.pid; });
  return walk;
}

SocketOwners& system_socket_owners() {
  static LinuxSocketOwners owners;
  return owners;
}

}  // namespace tidewatch
