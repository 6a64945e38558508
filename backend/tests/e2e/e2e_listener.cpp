// A stand-in server for end-to-end tests: listens on a free TCP port of the
// loopback interface, writes that port number on a line of its own, and then
// waits for a signal to end it.
//
// With --master it behaves as a pre-forked server's master does: it keeps one
// worker process that shares its listening socket and starts a new worker
// whenever the worker ends. The line then holds the port and the first
// worker's pid. Workers end with the master.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

pid_t start_worker() {
  const pid_t worker = fork();
  if (worker == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }
  return worker;
}

}  // namespace

int main(int argc, char** argv) {
  const bool master = argc > 1 && std::strcmp(argv[1], "--master") == 0;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("cannot listen on the loopback interface");
    return 1;
  }
  if (!master) {
    // Written only once the socket listens, so a reader can look for it at once.
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) pause();
  }
  const pid_t first = start_worker();
  if (first < 0) {
    std::perror("cannot start a worker");
    return 1;
  }
  std::printf("%d %d\n", ntohs(address.sin_port), static_cast<int>(first));
  std::fflush(stdout);
  for (;;) {
    if (wait(nullptr) < 0 && errno != EINTR) return 1;
    if (start_worker() < 0) return 1;
  }
}
