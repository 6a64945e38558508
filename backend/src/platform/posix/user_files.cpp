// The user's own files for POSIX systems: the password database, mkdir(2),
// lstat(2) and glob(3).
#include "platform/user_files.hpp"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/posix/files.hpp"
#include "platform/posix/interrupted.hpp"

namespace tidewatch {

// Looks up the user's home directory and environment values, and makes, reads, appends to and
// finds files. Both lookups treat an empty value like a missing one. The home directory comes from
// the password entry of the real user id, not from HOME, and is copied out because the entry
// points into the local buffer.
std::optional<std::string> own_home_directory() {
  std::array<char, 16384> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::optional<std::string> environment_value(const char* name) {
  // Read once at start-up by the callers, before any thread could change it.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

Expected<std::string, SystemError> make_private_directory(const std::string& path) {
  using Result = Expected<std::string, SystemError>;
  // The search starts at 1 to pass over a leading slash: for /a/b/c the loop makes /a and /a/b,
  // and the call after it makes the last.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return Result::failure({errno});
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Result::failure({errno});
  struct stat status {};
  // lstat does not follow a symbolic link at the path, so a link fails the directory test even
  // when it leads to a directory.
  if (::lstat(path.c_str(), &status) != 0) return Result::failure({errno});
  // Someone else's directory, or one others may enter, could hold a control
  // socket that is not ours.
  if (!S_ISDIR(status.st_mode)) return Result::failure({ENOTDIR});
  // The mask keeps the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and gives
  // EPERM.
  if (status.st_uid != ::getuid() || (status.st_mode & 077) != 0) return Result::failure({EPERM});
  return path;
}

Expected<std::string, SystemError> read_file_text(const std::string& path) {
  return read_whole_file(path);
}

std::optional<SystemError> append_to_file(const std::string& path, const std::string& text) {
  const int fd = retry_interrupted([&path] {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path; the mode counts only when
    // the file is created.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  });
  if (fd < 0) return SystemError{errno};
  std::string_view rest(text);
  while (!rest.empty()) {
    const ssize_t written =
        retry_interrupted([fd, rest] { return ::write(fd, rest.data(), rest.size()); });
    if (written < 0) {
      const int error = errno;
      ::close(fd);
      return SystemError{error};
    }
    // A write may take only part of the text, so the loop goes on with the rest.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // Close can be the first to report a failed write, so its error counts too.
  if (::close(fd) != 0 && errno != EINTR) return SystemError{errno};
  return std::nullopt;
}

std::vector<std::string> paths_matching(const std::string& pattern) {
  std::vector<std::string> paths;
  glob_t found{};
  // No match and a failed search both give an empty list.
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return paths;
}

}  // namespace tidewatch
