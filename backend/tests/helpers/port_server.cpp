// port_server PORT [WORKERS]: listens on 127.0.0.1:PORT and sleeps, as a
// server does between connections. With WORKERS, forks that many workers
// that share the one listening socket, as a pre-forked server's do; the
// parent ends them when it gets SIGTERM. Prints "ready" once listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<pid_t> workers;

void end_workers(int) {
  for (pid_t worker : workers) ::kill(worker, SIGTERM);
  for (pid_t worker : workers) ::waitpid(worker, nullptr, 0);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: port_server PORT [WORKERS]\n", stderr);
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  // The restarted server binds while the last one's connections linger.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<in_port_t>(std::atoi(argv[1])));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    std::perror("port_server");
    return 1;
  }
  const int worker_count = argc == 3 ? std::atoi(argv[2]) : 0;
  for (int i = 0; i < worker_count; ++i) {
    const pid_t worker = ::fork();
    if (worker == 0) {
      ::signal(SIGTERM, SIG_DFL);
      for (;;) ::pause();
    }
    workers.push_back(worker);
  }
  ::signal(SIGTERM, end_workers);
  std::puts("ready");
  std::fflush(stdout);
  for (;;) ::pause();
}
