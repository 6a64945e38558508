// The owners of the machine's sockets, from procfs (proc(5)): every pid
// listed in /proc, read by OwnerReader (owner_reader.cpp) through one
// descriptor of /proc/PID per process, spread over a few std::threads.
#include "platform/linux/socket_owners.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/proc_directory.hpp"
#include "text/numbers.hpp"

namespace tidewatch {
namespace {

// One thread reads all of one process's descriptors, at some 3 us each in
// the kernel, so threads help up to the number of large holders. Measured at
// 100,000 sockets in six processes (bench/socket_owners_benchmark.cpp, 15
// CPUs): 321 ms on one thread, 195 on two, 128 on four, 80 on eight, and no
// less on twelve or fifteen.
constexpr unsigned kMostThreads = 8;

using Outcome = OwnerRead::Outcome;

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
