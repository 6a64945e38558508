// hold_sockets N [--connected]: opens N TCP listeners on 127.1.0.x, prints
// "ready" and holds them until standard input closes. Gives the scan
// benchmark a machine with a known number of sockets. With --connected the N
// sockets are the two ends of N/2 loopback connections instead, each of
// which has carried 4 KiB one way and 1 KiB back, so the kernel has traffic
// to count for every one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// Opens `count` listeners on 127.1.0.0 + `block`, on ports from 20000 up; a
// port someone else holds is skipped. Explicit ports, because letting the
// kernel pick one searches its whole range each time once it is crowded.
bool listen_on(int count, in_addr_t block, std::vector<int>& sockets) {
  in_port_t port = 20000;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      std::perror("hold_sockets");
      return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl((127U << 24) + (1U << 16) + block);
    for (;;) {
      address.sin_port = htons(port++);
      if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
      if (errno != EADDRINUSE || port == 0) {
        std::perror("hold_sockets");
        return false;
      }
    }
    if (listen(fd, 1) != 0) {
      std::perror("hold_sockets");
      return false;
    }
    sockets.push_back(fd);
  }
  return true;
}

// Opens `count` sockets as the ends of count/2 connections to one listener
// on 127.1.0.0 + `block`, each with some traffic; the listener closes once
// they are accepted.
bool connect_on(int count, in_addr_t block, std::vector<int>& sockets) {
  std::vector<int> listener;
  if (!listen_on(1, block, listener)) return false;
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(listener[0], reinterpret_cast<sockaddr*>(&address), &size);
  std::vector<char> data(4096, 'x');
  for (int i = 0; i + 1 < count; i += 2) {
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), size) != 0) {
      std::perror("hold_sockets");
      return false;
    }
    const int server = accept(listener[0], nullptr, nullptr);
    if (server < 0 || write(client, data.data(), 4096) != 4096 ||
        read(server, data.data(), 4096) <= 0 || write(server, data.data(), 1024) != 1024 ||
        read(client, data.data(), 4096) <= 0) {
      std::perror("hold_sockets");
      return false;
    }
    sockets.push_back(client);
    sockets.push_back(server);
  }
  close(listener[0]);
  return true;
}

void wait_for_end_of_input() {
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool connected = argc == 3 && std::string_view(argv[2]) == "--connected";
  if (argc != 2 && !connected) {
    std::fprintf(stderr, "usage: hold_sockets N [--connected]\n");
    return 2;
  }
  const int count = std::atoi(argv[1]);
  const auto open_block = [connected](int size, in_addr_t block, std::vector<int>& sockets) {
    return connected ? connect_on(size, block, sockets) : listen_on(size, block, sockets);
  };
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // A process may hold only so many descriptors, and one address has only so
  // many ports; so the sockets are held in blocks, each by a process of its
  // own on an address of its own (all of 127.0.0.0/8 is loopback).
  const int per_block =
      static_cast<int>(std::min<rlim_t>(20000, limit.rlim_max > 64 ? limit.rlim_max - 64 : 1));
  const int blocks = std::max(1, (count + per_block - 1) / per_block);
  int ready[2];
  if (pipe(ready) != 0) return 1;
  std::vector<pid_t> children;
  for (int block = 1; block < blocks; ++block) {
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      std::vector<int> sockets;
      if (!open_block(std::min(per_block, count - block * per_block), block, sockets)) _exit(1);
      const char byte = 'r';
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      close(ready[1]);
      wait_for_end_of_input();
      _exit(0);
    }
    children.push_back(child);
  }
  close(ready[1]);
  std::vector<int> sockets;
  if (!open_block(std::min(per_block, count), 0, sockets)) return 1;
  for (std::size_t i = 0; i < children.size(); ++i) {
    char byte;
    if (read(ready[0], &byte, 1) != 1) return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  wait_for_end_of_input();
  for (const pid_t child : children) waitpid(child, nullptr, 0);
  return 0;
}
