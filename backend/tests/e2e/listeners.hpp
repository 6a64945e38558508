#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace tidewatch::testing {

// The helper server (e2e_listener) as a child of the test, so that its end
// can be seen with waitpid. Killed when it goes.
class ListenerProcess {
 public:
  // `mode` is passed to the helper as its one argument when not empty
  // ("--master": a pre-forked server's master with one worker).
  explicit ListenerProcess(std::string mode = "");
  ~ListenerProcess();
  ListenerProcess(const ListenerProcess&) = delete;
  ListenerProcess& operator=(const ListenerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // The first worker of a master, 0 for a plain listener.
  pid_t worker() const { return worker_; }

  // Reaps the process if it has ended; its wait status stays available afterwards.
  bool ended();
  std::optional<int> status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  pid_t worker_ = 0;
  std::optional<int> status_;
};

// A loopback listener of the test's own process, closed when it goes.
class LoopbackListener {
 public:
  // `family` is AF_INET (127.0.0.1) or AF_INET6 (::1).
  explicit LoopbackListener(int family = AF_INET);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace tidewatch::testing
