/*
 * Gives tests a listening loopback port, held either by a spawned child or by the test process
 * itself. The child's constructor blocks until the helper reports its port through a pipe on its
 * standard output, so a constructed object can be connected to at once. Both constructors throw on
 * failure and release what they had opened. The child's wait status is collected once and cached,
 * and the destructor relies on that.
 */
#include "listeners.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tidewatch::testing {

ListenerProcess::ListenerProcess(std::string mode) {
  int output[2];
  // Close-on-exec keeps both pipe ends out of the helper; only the copy made on its standard
  // output survives.
  if (pipe2(output, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot open a pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::string program = TIDEWATCH_E2E_LISTENER;
  char* argv[] = {program.data(), mode.empty() ? nullptr : mode.data(), nullptr};
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read below would never see end of file from a dead
  // helper.
  close(output[1]);
  if (spawned != 0) {
    close(output[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
  }
  // The helper writes its port (and a master its worker) only once it
  // listens; end of file means it failed.
  std::string line;
  char byte = 0;
  for (;;) {
    const ssize_t count = read(output[0], &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0 || byte == '\n') break;
    line += byte;
  }
  close(output[0]);
  // A throwing constructor runs no destructor, so the child is killed and reaped here.
  if (line.empty()) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error("the listener wrote no port");
  }
  std::size_t used = 0;
  // For "40001 4243", the first number ends at used = 5 and the rest, " 4243", becomes the worker;
  // a plain "40001" leaves it 0.
  port_ = std::stoi(line, &used);
  if (used < line.size()) worker_ = std::stoi(line.substr(used));
}

ListenerProcess::~ListenerProcess() {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (ended()) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool ListenerProcess::ended() {
  if (!status_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  }
  return status_.has_value();
}

LoopbackListener::LoopbackListener(int family)
    : fd_(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto& address = reinterpret_cast<sockaddr_in6&>(storage);
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    length = sizeof address;
  } else {
    auto& address = reinterpret_cast<sockaddr_in&>(storage);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof address;
  }
  auto* address = reinterpret_cast<sockaddr*>(&storage);
  if (fd_ < 0 || bind(fd_, address, length) != 0 || listen(fd_, 1) != 0 ||
      getsockname(fd_, address, &length) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(error));
  }
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                                   : reinterpret_cast<sockaddr_in&>(storage).sin_port);
}

LoopbackListener::~LoopbackListener() { close(fd_); }

}  // namespace tidewatch::testing
