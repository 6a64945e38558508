// A stand-in server for end-to-end tests: listens on a free TCP port of the
// loopback interface, writes that port number on a line of its own, and then
// waits for a signal to end it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

int main() {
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
  // Written only once the socket listens, so a reader can look for it at once.
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) pause();
}
