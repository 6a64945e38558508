// User names for POSIX systems: getpwuid_r(3).
#include "platform/user_name.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "platform/posix/interrupted.hpp"

namespace tidewatch {

std::string user_name(std::uint32_t uid) {
  // getpwuid() shares one buffer between threads; commands run on many.
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns its error instead of setting errno; setting it here
  // lets the one retry of interrupted calls handle EINTR.
  const auto look_up = [&] {
    const int error =
        ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    errno = error;
    return error == 0 ? 0 : -1;
  };
  while (retry_interrupted(look_up) != 0 && errno == ERANGE &&
         buffer.size() < std::size_t{1} << 20) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || entry.pw_name == nullptr) return std::to_string(uid);
  return entry.pw_name;
}

void name_owners(std::vector<KernelSocket>& sockets) {
  std::map<std::uint32_t, std::string> owners;
  for (KernelSocket& socket : sockets) {
    auto [owner, inserted] = owners.try_emplace(socket.uid);
    if (inserted) owner->second = user_name(socket.uid);
    socket.owner = owner->second;
  }
}

}  // namespace tidewatch
