// User names for POSIX systems: getpwuid_r(3).
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/socket_table.hpp"

namespace tidewatch {

std::string user_name(std::uint32_t uid) {
  // getpwuid() shares one buffer between threads; commands run on many.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error =
        ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < std::size_t{1} << 20) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == EINTR) continue;
    if (error != 0 || found == nullptr || entry.pw_name == nullptr) return std::to_string(uid);
    return entry.pw_name;
  }
}

}  // namespace tidewatch
