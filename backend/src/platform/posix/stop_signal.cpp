// The stop signal for POSIX systems: a pipe whose write end is closed on
// request, so every poll that watches the read end wakes at once.
#include "platform/stop_signal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/posix/interrupted.hpp"

namespace tidewatch {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline`, rounded up so poll never wakes just short of it.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

}  // namespace

StopSignal::StopSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make a stop signal");
  }
  read_end_ = fds[0];
  write_end_.store(fds[1]);
}

StopSignal::~StopSignal() {
  ::close(read_end_);
  if (const int write_end = write_end_.load(); write_end >= 0) ::close(write_end);
}

void StopSignal::request() {
  // Closing the write end leaves the read end at its end of file: readable
  // for every poll from now on, however many watch it.
  const int write_end = write_end_.exchange(-1);
  if (write_end >= 0) ::close(write_end);
}

bool StopSignal::requested() const { return write_end_.load() < 0; }

bool StopSignal::wait_for(std::chrono::milliseconds duration) const {
  const auto deadline = Clock::now() + duration;
  pollfd watched{read_end_, POLLIN, 0};
  for (;;) {
    // Interrupted, it waits out what is left, so the pause lasts its whole length.
    const int ready =
        retry_interrupted([&] { return ::poll(&watched, 1, milliseconds_until(deadline)); });
    if (ready > 0) return true;
    if (Clock::now() >= deadline || ready < 0) return requested();
  }
}

}  // namespace tidewatch
