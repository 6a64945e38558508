#include "remote/connection_users.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace tidewatch {
namespace {

// Another process holds the exclusive lock only for its `ssh -O exit`s,
// five seconds each at most.
constexpr auto kLongestWait = std::chrono::seconds(15);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

int lock(int fd, int operation) {
  int result = 0;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

ConnectionUsers::~ConnectionUsers() { leave(); }

void ConnectionUsers::join() {
  const std::lock_guard guard(mutex_);
  if (fd_ >= 0) return;
  // O_NOFOLLOW: the directory is the user's own and private; a link there
  // is nothing of ours.
  const int fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // no lock: this process never closes a connection
  // Polled rather than blocking, so that a process that hangs while holding
  // the lock cannot hold up every run after it.
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  while (lock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  fd_ = fd;
}

bool ConnectionUsers::alone() {
  const std::lock_guard guard(mutex_);
  return fd_ >= 0 && lock(fd_, LOCK_EX | LOCK_NB) == 0;
}

void ConnectionUsers::leave() {
  const std::lock_guard guard(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tidewatch
