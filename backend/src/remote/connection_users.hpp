#pragma once

#include <mutex>
#include <string>

namespace tidewatch {

// The Tidewatch processes that use the shared connections of one control
// directory (the window, `tidewatch --port N --host H`, tidewatch-invoke):
// each holds a shared lock on DIR/users.lock while it may use them, so that
// one that ends can tell whether another still does before it closes a
// connection under it. The lock is the system's (flock), so a process that
// crashed holds none.
class ConnectionUsers {
 public:
  explicit ConnectionUsers(std::string lock_path) : lock_path_(std::move(lock_path)) {}
  ~ConnectionUsers();
  ConnectionUsers(const ConnectionUsers&) = delete;
  ConnectionUsers& operator=(const ConnectionUsers&) = delete;

  // Counts this process among the users, once until leave(). Waits (a few
  // seconds at most) while another process is closing its connections, so
  // that none is closed under a run about to use it.
  void join();
  // Whether no other process is a user; from then until leave(), none can
  // become one.
  bool alone();
  void leave();

 private:
  std::string lock_path_;
  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace tidewatch
