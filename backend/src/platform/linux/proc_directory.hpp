// Reading procfs (proc(5)) directories without following what they name:
// openat(2) and getdents64(2) only, shared by the walk of /proc and the
// reading of each process's fd/.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "platform/posix/interrupted.hpp"

namespace tidewatch {

// Room for about a thousand of fd/'s records per getdents64 call.
inline constexpr std::size_t kEntriesBufferSize = std::size_t{32} * 1024;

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

inline int open_directory_at(int directory, const char* name) {
  return retry_interrupted(
      [&] { return ::openat(directory, name, O_DIRECTORY | O_RDONLY | O_CLOEXEC); });
}

inline bool has_vanished(int error) { return error == ENOENT || error == ESRCH; }
inline bool is_refused(int error) { return error == EACCES || error == EPERM; }
// Out of descriptors or memory: the walk cannot go on and say it is whole.
inline bool is_exhausted(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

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

}  // namespace tidewatch
