#pragma once

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "page_call/dispatcher.hpp"
#include "page_call/reply.hpp"
#include "platform/platform.hpp"

namespace tidewatch::testing {

struct Answer {
  Outcome outcome;
  std::string json;

  bool operator==(const Answer&) const = default;
};
Answer resolved(std::string json);
Answer rejected_with(std::string_view message);  // the message as a JSON string
std::ostream& operator<<(std::ostream& out, const Answer& answer);

// Dispatches one call and waits for its one answer. Fails the test if the
// reply is answered twice.
Answer call(Dispatcher& dispatcher, std::string_view command, nlohmann::json arguments = nullptr);

// A process table held in memory.
class FakeProcessTable : public ProcessTable {
 public:
  struct Process {
    std::string name;
    std::vector<std::string> arguments;
    StartTime start_time = "100";
    bool ended = false;
    Pid parent = 0;
    std::optional<Supervisor> supervisor{};
  };
  std::map<Pid, Process> processes;
  std::atomic<int> listings{0};

  std::vector<Pid> list_pids() override;
  std::optional<std::string> read_name(Pid pid) override;
  std::optional<std::vector<std::string>> read_arguments(Pid pid) override;
  std::optional<ProcessStatus> read_status(Pid pid) override;
  std::optional<Supervisor> read_supervisor(Pid pid) override;
};

// Hands back canned socket lists: `before` on the first call, `after` on
// every later one (the same list unless set); or fails with an error number.
class FakeSocketTable : public SocketTable {
 public:
  std::vector<KernelSocket> before;
  std::optional<std::vector<KernelSocket>> after;
  int error = 0;
  std::uint32_t viewer = 1000;  // an ordinary user
  std::atomic<int> listings{0};

  // What destroy_socket answers, and the sockets it was asked to destroy.
  int destroy_error = 0;
  std::vector<SocketIdentity> destroyed;

  Expected<std::vector<KernelSocket>, SystemError> list_sockets() override;
  // Searches the latest list; fails with `error` like a listing.
  Expected<std::optional<KernelSocket>, SystemError> find_tcp_socket(std::uint64_t cookie) override;
  std::optional<SystemError> destroy_socket(const SocketIdentity& identity) override;
  std::uint32_t viewer_uid() override { return viewer; }
};

// This program's own network namespace under a fixed inode, and no other.
class FakeNetworkNamespaces : public NetworkNamespaces {
 public:
  static constexpr std::uint64_t kOwn = 4026531840;

  std::optional<std::uint64_t> own() override { return kOwn; }
  Expected<NamespaceSockets, SystemError> list_sockets(std::uint64_t, Pid) override {
    return Expected<NamespaceSockets, SystemError>::failure(SystemError{ESRCH});
  }
  Expected<std::optional<KernelSocket>, SystemError> find_tcp_socket(std::uint64_t,
                                                                     std::uint64_t) override {
    return Expected<std::optional<KernelSocket>, SystemError>::failure(SystemError{ENOENT});
  }
  std::optional<SystemError> destroy_socket(std::uint64_t, const SocketIdentity&) override {
    return SystemError{ENOENT};
  }
  std::vector<NamedNamespace> named() override { return {}; }
};

// Records signals instead of sending them; sleeps not at all. Every pid it is
// asked to open is a running process that started at "100" and never ends.
class RecordingSignaller : public Signaller {
 public:
  struct Sent {
    Pid pid;
    Signal signal;
    bool operator==(const Sent&) const = default;
  };
  std::vector<Sent> sent() const;
  std::vector<Pid> opened() const;
  int sleeps() const { return sleeps_; }

  Expected<std::unique_ptr<ProcessHandle>, SystemError> open(Pid pid) override;
  void wait_before_kill() override { ++sleeps_; }

  void record(Pid pid, Signal signal);

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<Pid> opened_;
  std::atomic<int> sleeps_{0};
};

// Hands back canned output, or fails with a canned error number.
class FakeRunner : public ProgramRunner {
 public:
  std::string output;
  int error = 0;
  std::atomic<int> runs{0};

  Expected<ProgramExit, RunFailure> run(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        const OutputSink& on_output,
                                        const RunLimits& limits) override;
};

// A runner that finds `lsof` in backend/tests/fixtures/fake-lsof, never on PATH.
std::unique_ptr<ProgramRunner> fake_lsof_runner();

// Sets environment variables for the object's lifetime; the stand-in lsof
// reads its orders from them.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> variables);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::string> names_;
};

// Whether a process with this pid still runs: gone and zombies do not count.
bool process_runs(pid_t pid);

// A real child process, killed and reaped when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `limit` for the child to end; its wait status, or -1.
  int wait_for_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A shell child that has installed its signal handlers before the
// constructor returns: `trap_term` is the shell's trap action for SIGTERM
// ("" to ignore it, "exit 0" to end on it).
std::unique_ptr<ChildProcess> start_shell_child(const std::string& trap_term);

// Puts a directory first on PATH for the object's lifetime: to show that
// nothing is looked up through it.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& directory);
  ~PathPrefix();
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string saved_;
};

std::string fixture_path(const std::string& name);

// A socket bound to 127.0.0.1 on a port the system picks; a stream socket
// also listens. An inherited one stays open in every child the test starts,
// so lsof lists those children as its holders too.
class LoopbackSocket {
 public:
  enum class Children { do_not_inherit, inherit };

  explicit LoopbackSocket(int type, Children children = Children::do_not_inherit);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// This process's argument list joined with single spaces, read from /proc.
std::string own_command_line();

// Runs a program to its end; its standard output and how it ended. Throws
// when it cannot be run at all.
std::pair<std::string, ProgramExit> run_program(const std::string& program,
                                                const std::vector<std::string>& arguments);

// A run of this test program again, inside namespaces of its own.
struct NamespacedRun {
  std::optional<std::string> refused;  // why the system made no such namespaces
  std::string output;
  ProgramExit status;
};

// Runs this test program under `unshare` with `options` ("--pid", "--fork",
// "--mount-proc", …), only the tests `filter` names, with `marker` set in
// its environment so that those tests know they are inside.
NamespacedRun run_self_in_namespaces(const std::vector<std::string>& options,
                                     const std::string& filter, const char* marker);

// Fails the calling test unless every test of `run` ran and passed.
void expect_all_passed(const NamespacedRun& run);

}  // namespace tidewatch::testing
