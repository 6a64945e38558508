// Whole-file reads for POSIX systems: open(2) and read(2).
#include "platform/posix/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/posix/interrupted.hpp"

namespace tidewatch {

// Appends each chunk until a read returns zero, so no size is needed beforehand and a short read
// is not taken for the end. An empty file gives an empty string; an error partway gives only the
// error, without the text read so far.
Expected<std::string, SystemError> read_whole_file(const std::string& path) {
  using Result = Expected<std::string, SystemError>;
  const int fd = retry_interrupted([&path] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Result::failure({errno});
  std::string contents;
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t count =
        retry_interrupted([fd, &buffer] { return ::read(fd, buffer.data(), buffer.size()); });
    if (count < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return Result::failure({error});
    }
    if (count == 0) break;
    contents.append(buffer.data(), static_cast<std::size_t>(count));
  }
  ::close(fd);
  return contents;
}

}  // namespace tidewatch
