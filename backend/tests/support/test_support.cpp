#include "test_support.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <ostream>
#include <thread>

#include "platform/process_snapshot.hpp"
#include "text/json_text.hpp"

extern char** environ;

namespace tidewatch::testing {

Answer resolved(std::string json) { return {Outcome::resolved, std::move(json)}; }
Answer rejected_with(std::string_view message) { return {Outcome::rejected, json_string(message)}; }

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.outcome == Outcome::resolved ? "resolve " : "reject ") << answer.json;
}

Answer call(Dispatcher& dispatcher, std::string_view command, nlohmann::json arguments) {
  // The promise and the counter are shared with the reply, because a second answer may come after
  // this function has returned. Only the first answer reaches set_value, which would throw if
  // called again.
  auto answered = std::make_shared<std::promise<Answer>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto answer = answered->get_future();
  dispatcher.dispatch(command, std::move(arguments),
                      Reply([answered, count](Outcome outcome, std::string json) {
                        if (count->fetch_add(1) == 0)
                          answered->set_value({outcome, std::move(json)});
                        else
                          ADD_FAILURE() << "reply answered twice";
                      }));
  // Blocks without a time limit, so the command has to answer for the test to go on.
  return answer.get();
}

std::vector<Pid> FakeProcessTable::list_pids() {
  ++listings;
  std::vector<Pid> pids;
  for (const auto& [pid, process] : processes) pids.push_back(pid);
  return pids;
}

std::optional<std::string> FakeProcessTable::read_name(Pid pid) {
  const auto found = processes.find(pid);
  if (found == processes.end()) return std::nullopt;
  return found->second.name;
}

std::optional<std::vector<std::string>> FakeProcessTable::read_arguments(Pid pid) {
  const auto found = processes.find(pid);
  if (found == processes.end()) return std::nullopt;
  return found->second.arguments;
}

std::optional<ProcessStatus> FakeProcessTable::read_status(Pid pid) {
  const auto found = processes.find(pid);
  if (found == processes.end()) return std::nullopt;
  // An ended process that is still in the map is reported with its ended flag; nullopt is kept for
  // a pid the map does not hold.
  return ProcessStatus{found->second.start_time, found->second.ended, found->second.parent};
}

std::optional<Supervisor> FakeProcessTable::read_supervisor(Pid pid) {
  const auto found = processes.find(pid);
  if (found == processes.end()) return std::nullopt;
  return found->second.supervisor;
}

Expected<std::vector<KernelSocket>, SystemError> FakeSocketTable::list_sockets() {
  // The call is counted before the error check, so a failing first call uses up `before`: with
  // `error` set for call one and cleared for call two, call two already returns `after` if that is
  // set.
  const bool first = listings++ == 0;
  if (error != 0) return Expected<std::vector<KernelSocket>, SystemError>::failure({error});
  return first || !after ? before : *after;
}

Expected<std::optional<KernelSocket>, SystemError> FakeSocketTable::find_tcp_socket(
    std::uint64_t cookie) {
  using Result = Expected<std::optional<KernelSocket>, SystemError>;
  if (error != 0) return Result::failure({error});
  // The choice depends on `after` alone, not on `listings`: once `after` is set it is searched,
  // even if nothing has been listed yet.
  for (const KernelSocket& socket : after ? *after : before) {
    if (socket.protocol == "TCP" && socket.identity && socket.identity->cookie == cookie) {
      return Result(socket);
    }
  }
  return Result(std::nullopt);
}

std::optional<SystemError> FakeSocketTable::destroy_socket(const SocketIdentity& identity) {
  // Recorded before the canned error is looked at, so refused attempts appear in `destroyed` too.
  destroyed.push_back(identity);
  if (destroy_error != 0) return SystemError{destroy_error};
  return std::nullopt;
}

std::vector<RecordingSignaller::Sent> RecordingSignaller::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<Pid> RecordingSignaller::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingSignaller::record(Pid pid, Signal signal) {
  std::lock_guard lock(mutex_);
  sent_.push_back({pid, signal});
}

Expected<std::unique_ptr<ProcessHandle>, SystemError> RecordingSignaller::open(Pid pid) {
  class Handle final : public ProcessHandle {
   public:
    // The handle keeps a reference to the signaller that opened it, so the signaller must outlive
    // its handles.
    Handle(RecordingSignaller& signaller, Pid pid) : signaller_(signaller), pid_(pid) {}
    const StartTime& start_time() const override { return start_time_; }
    bool has_ended() override { return false; }
    std::optional<SystemError> send(Signal signal) override {
      signaller_.record(pid_, signal);
      return std::nullopt;
    }

   private:
    RecordingSignaller& signaller_;
    Pid pid_;
    // Equal to the default start_time of FakeProcessTable::Process, so a process left at its
    // default there has the same start time here.
    StartTime start_time_ = "100";
  };
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(pid);
  }
  return std::unique_ptr<ProcessHandle>(std::make_unique<Handle>(*this, pid));
}

// On an error the sink receives nothing; otherwise it gets the whole of `output` in one piece. The
// program, its arguments and the limits play no part.
Expected<ProgramExit, RunFailure> FakeRunner::run(const std::string&,
                                                  const std::vector<std::string>&,
                                                  const OutputSink& on_output, const RunLimits&) {
  ++runs;
  if (error != 0) {
    return Expected<ProgramExit, RunFailure>::failure(
        {RunFailure::Kind::system_error, SystemError{error}});
  }
  on_output(output);
  return ProgramExit{};
}

std::unique_ptr<ProgramRunner> fake_lsof_runner() {
  return program_runner_searching({fixture_path("fake-lsof")});
}

ScopedEnvironment::ScopedEnvironment(
    std::initializer_list<std::pair<std::string, std::string>> variables) {
  for (const auto& [name, value] : variables) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  // Variables are removed, not put back: one that had a value before the object was made is unset
  // afterwards.
  for (const std::string& name : names_) ::unsetenv(name.c_str());
}

bool process_runs(pid_t pid) {
  std::string fields;
  // For a pid that is gone the file cannot be opened, `fields` stays empty and the search below
  // finds no parenthesis, which gives false.
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), fields);
  // "pid (name) S ...": the state follows the last parenthesis.
  const auto close = fields.rfind(')');
  // A name may itself hold parentheses, hence the search from the end: in "42 (a) b) S 1" the last
  // one is at index 8 and the state S at index 10.
  return close != std::string::npos && close + 2 < fields.size() && fields[close + 2] != 'Z';
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  // The pointers borrow from `argv`, which outlives the spawn call. `argv` needs at least one
  // element, the program, which is looked up on PATH.
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  const int status = ::posix_spawnp(&pid_, pointers[0], nullptr, nullptr, pointers.data(), environ);
  // Throwing from the constructor means the destructor does not run, so kill is never called with
  // the initial pid of -1, which would address every process it may signal.
  if (status != 0) throw std::runtime_error("cannot start " + argv[0]);
  // posix_spawn returns once the child's exec has begun, a moment before the
  // kernel has set up its argument list; tests that read it must wait.
  const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  // At most 500 waits of 2 ms, about a second; after that the constructor returns even if the list
  // is still empty.
  for (int i = 0; i < 500; ++i) {
    std::ifstream file(cmdline);
    if (file.get() != std::ifstream::traits_type::eof()) break;
    // A child that has already ended never gets an argument list.
    std::string fields;
    std::getline(std::ifstream(stat), fields);
    if (fields.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// The result is the raw wait status, to be read with WIFEXITED and its kin: on Linux an exit with
// 3 comes back as 768. A limit of zero returns -1 without looking at the child.
int ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::unique_ptr<ChildProcess> start_shell_child(const std::string& trap_term) {
  // The child writes a marker file once its trap is in place; until then a
  // SIGTERM would still end it the default way.
  char marker_template[] = "/tmp/tidewatch-child-XXXXXX";
  // mkstemp only serves to get an unused name. The file is deleted again so that its reappearance
  // can tell that the trap is set.
  const int fd = ::mkstemp(marker_template);
  if (fd < 0) throw std::runtime_error("cannot make a marker file");
  ::close(fd);
  ::unlink(marker_template);
  const std::string marker = marker_template;
  // `trap_term` is placed between single quotes, so it must not contain one. The shell runs a trap
  // only after its foreground command ends; the short sleep keeps that delay small.
  const std::string script =
      "trap '" + trap_term + "' TERM; : > " + marker + "; while :; do sleep 0.05; done";
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{"sh", "-c", script});
  for (int i = 0; i < 500 && ::access(marker.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::unlink(marker.c_str());
  return child;
}

PathPrefix::PathPrefix(const std::string& directory) {
  const char* path = std::getenv("PATH");
  // Copied into a string because the setenv that follows may invalidate the pointer getenv
  // returned.
  saved_ = path ? path : "";
  ::setenv("PATH", (directory + ":" + saved_).c_str(), 1);
}

PathPrefix::~PathPrefix() { ::setenv("PATH", saved_.c_str(), 1); }

LoopbackSocket::LoopbackSocket(int type, Children children)
    : fd_(::socket(AF_INET, type | (children == Children::inherit ? 0 : SOCK_CLOEXEC), 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which lets the kernel choose one; getsockname reads the choice
  // back below.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  if (type == SOCK_STREAM && ::listen(fd_, 1) != 0) throw std::runtime_error("cannot listen");
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() { ::close(fd_); }

std::string own_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Each argument ends in a NUL. The last is dropped first, so "a\0b\0" becomes "a b" without a
  // trailing space.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return raw;
}

std::string fixture_path(const std::string& name) {
  return std::string(TIDEWATCH_FIXTURES_DIR) + "/" + name;
}

std::pair<std::string, ProgramExit> run_program(const std::string& program,
                                                const std::vector<std::string>& arguments) {
  std::string output;
  const auto status = system_program_runner().run(
      program, arguments, [&output](std::string_view piece) { output += piece; }, {});
  // Only a failure to run throws; a non-zero exit or a signal is handed to the caller in the
  // ProgramExit.
  if (!status) {
    throw std::runtime_error("cannot run " + program + ": " + status.error().system.describe());
  }
  return {output, *status};
}

NamespacedRun run_self_in_namespaces(const std::vector<std::string>& options,
                                     const std::string& filter, const char* marker) {
  const std::string unshare = "/usr/bin/unshare";
  auto probe = options;
  probe.push_back("true");
  // Trying `true` with the same options first tells a system that refuses the namespaces from a
  // test that fails inside them.
  if (const auto [output, status] = run_program(unshare, probe);
      status.signal || status.exit_status != 0) {
    return {"this system makes no such namespaces for us (unshare " + join_arguments(options) +
                "): " + output,
            {},
            {}};
  }
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  // readlink writes no terminator, which is why one byte of the buffer was held back.
  self[length] = '\0';
  auto arguments = options;
  arguments.insert(arguments.end(), {self, "--gtest_filter=" + filter});
  ::setenv(marker, "1", 1);
  // The marker is set in this process only around this run, so tests that run here later do not
  // take themselves to be inside.
  auto [output, status] = run_program(unshare, arguments);
  ::unsetenv(marker);
  return {std::nullopt, std::move(output), status};
}

void expect_all_passed(const NamespacedRun& run) {
  EXPECT_TRUE(!run.status.signal && run.status.exit_status == 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ]"), std::string::npos) << run.output;
  // GoogleTest exits with 0 even when tests were skipped, so the exit status alone would let them
  // through.
  EXPECT_EQ(run.output.find("SKIPPED"), std::string::npos) << run.output;
}

}  // namespace tidewatch::testing
