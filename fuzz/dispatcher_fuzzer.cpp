// Any command name with any argument through the real dispatcher, on a fake
// platform so no process is ever signalled and no lsof is run. Every call
// must be answered exactly once, with a result or with one of the rejection
// texts the command contract allows, and never run a command's work on an
// argument it could not decode.
//
// Input: the command name up to the first line feed, then the argument as
// JSON text. Without a line feed there is no argument object at all; text
// that is not JSON becomes a JSON string holding those bytes.
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/close_connection.hpp"
#include "fuzz_checks.hpp"
#include "page_call/command_table.hpp"
#include "page_call/dispatcher.hpp"
#include "text/json_text.hpp"

namespace {

using tidewatch::Expected;
using tidewatch::Outcome;
using tidewatch::Pid;
using tidewatch::fuzzing::require;

// Process 0 is listed too: some systems list a scheduler there, and killing
// it must still be refused, since kill(0) addresses the caller's group; init
// (1) is listed, and refused as well.
const std::set<Pid> kListed{0, 1, 412, 65535, 2147483647U, 2147483648U, 4294967295U};

class FakeProcessTable final : public tidewatch::ProcessTable {
 public:
  std::vector<Pid> list_pids() override { return {kListed.begin(), kListed.end()}; }
  std::optional<std::string> read_name(Pid pid) override {
    if (!kListed.contains(pid)) return std::nullopt;
    return "proc" + std::to_string(pid);
  }
  std::optional<std::vector<std::string>> read_arguments(Pid pid) override {
    if (!kListed.contains(pid)) return std::nullopt;
    return std::vector<std::string>{"/bin/proc", std::to_string(pid)};
  }
  std::optional<tidewatch::ProcessStatus> read_status(Pid pid) override {
    if (!kListed.contains(pid)) return std::nullopt;
    return tidewatch::ProcessStatus{start_time_of(pid), false};
  }
  std::optional<tidewatch::Supervisor> read_supervisor(Pid) override { return std::nullopt; }

  static std::string start_time_of(Pid pid) { return "t" + std::to_string(pid); }
};

constexpr std::string_view kLsofOutput =
    "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
    "node 412 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)\n";
constexpr std::string_view kPortList =
    R"([{"port":80,"protocol":"TCP","pid":412,"process_name":"node","command":"/bin/proc 412","state":"LISTEN","start_time":"t412","local_address":"*:80","remote_address":null,"family":"IPv4","bytes_sent":null,"bytes_received":null,"cookie":null,"supervisor":null,"netns":"4026531840","namespace":null}])";
constexpr std::string_view kUnlistedList =
    R"([{"port":5599,"protocol":"TCP","state":"LISTEN","local_address":"*:5599","remote_address":null,"family":"IPv4","owner":"root","reason":"other_user","netns":"4026531840"}])";

// This program's own network namespace, under a fixed inode, and no other.
class FakeNetworkNamespaces final : public tidewatch::NetworkNamespaces {
 public:
  std::optional<std::uint64_t> own() override { return 4026531840; }
  Expected<tidewatch::NamespaceSockets, tidewatch::SystemError> list_sockets(std::uint64_t,
                                                                             Pid) override {
    return Expected<tidewatch::NamespaceSockets, tidewatch::SystemError>::failure({ESRCH});
  }
  Expected<std::optional<tidewatch::KernelSocket>, tidewatch::SystemError> find_tcp_socket(
      std::uint64_t, std::uint64_t) override {
    return Expected<std::optional<tidewatch::KernelSocket>, tidewatch::SystemError>::failure(
        {ENOENT});
  }
  std::optional<tidewatch::SystemError> destroy_socket(std::uint64_t,
                                                       const tidewatch::SocketIdentity&) override {
    return tidewatch::SystemError{ENOENT};
  }
  std::vector<tidewatch::NamedNamespace> named() override { return {}; }
};

// The kernel's view: the socket lsof lists, and one of another user's that it cannot.
class FakeSocketTable final : public tidewatch::SocketTable {
 public:
  Expected<std::vector<tidewatch::KernelSocket>, tidewatch::SystemError> list_sockets() override {
    return std::vector<tidewatch::KernelSocket>{
        {80, "TCP", "LISTEN", "*:80", std::nullopt, "IPv4", "0x1", 1000, "user"},
        {5599, "TCP", "LISTEN", "*:5599", std::nullopt, "IPv4", "99", 0, "root"}};
  }
  Expected<std::optional<tidewatch::KernelSocket>, tidewatch::SystemError> find_tcp_socket(
      std::uint64_t) override {
    return std::optional<tidewatch::KernelSocket>{};
  }
  std::optional<tidewatch::SystemError> destroy_socket(const tidewatch::SocketIdentity&) override {
    return tidewatch::SystemError{EPERM};
  }
  std::uint32_t viewer_uid() override { return 1000; }  // the user of the first socket
};

class FakeRunner final : public tidewatch::ProgramRunner {
 public:
  Expected<tidewatch::ProgramExit, tidewatch::RunFailure> run(
      const std::string&, const std::vector<std::string>&, const tidewatch::OutputSink& on_output,
      const tidewatch::RunLimits&) override {
    on_output(kLsofOutput);
    return tidewatch::ProgramExit{};
  }
};

// Nothing is bound and nothing read of the machine: every bind works, no
// connection is closing, no port is reserved.
class FakePortProbe final : public tidewatch::PortProbe {
 public:
  Expected<std::vector<tidewatch::ClosingSocket>, tidewatch::SystemError> closing_sockets(
      std::uint16_t) override {
    return std::vector<tidewatch::ClosingSocket>{};
  }
  std::optional<tidewatch::SystemError> try_bind(bool, bool, bool, std::uint16_t) override {
    return std::nullopt;
  }
  std::optional<std::uint32_t> unprivileged_port_start() override { return 1024; }
  bool may_bind_privileged() override { return false; }
  std::optional<std::string> reserved_ports() override { return std::string(); }
  bool sees_processes_of(std::uint32_t) override { return false; }
};

class RecordingSignaller final : public tidewatch::Signaller {
 public:
  Expected<std::unique_ptr<tidewatch::ProcessHandle>, tidewatch::SystemError> open(
      Pid pid) override {
    return std::unique_ptr<tidewatch::ProcessHandle>(std::make_unique<Handle>(*this, pid));
  }
  void wait_before_kill() override {}

  std::vector<Pid> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(signalled_, {});
  }

 private:
  class Handle final : public tidewatch::ProcessHandle {
   public:
    Handle(RecordingSignaller& signaller, Pid pid)
        : signaller_(signaller), pid_(pid), start_time_(FakeProcessTable::start_time_of(pid)) {}
    const std::string& start_time() const override { return start_time_; }
    bool has_ended() override { return false; }
    std::optional<tidewatch::SystemError> send(tidewatch::Signal /*signal*/) override {
      const std::lock_guard lock(signaller_.mutex_);
      signaller_.signalled_.push_back(pid_);
      return std::nullopt;
    }

   private:
    RecordingSignaller& signaller_;
    Pid pid_;
    std::string start_time_;
  };

  std::mutex mutex_;
  std::vector<Pid> signalled_;
};

struct World {
  FakeProcessTable processes;
  FakeRunner runner;
  RecordingSignaller signaller;
  FakeSocketTable sockets;
  FakePortProbe port_probe;
  FakeNetworkNamespaces namespaces;
  tidewatch::Platform platform{
      processes,  runner, signaller, sockets, tidewatch::system_socket_owners(),
      namespaces, {},     port_probe};
  // One worker: once a task posted after the call has run, the call's own
  // task has ended too, so a second answer would already have shown.
  asio::thread_pool pool{1};
  tidewatch::Dispatcher dispatcher{pool, platform};
};

struct Answers {
  std::mutex mutex;
  std::vector<std::pair<Outcome, std::string>> received;
};

std::optional<Pid> whole_u32(const nlohmann::json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<Pid>::max()) {
    return static_cast<Pid>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
      value.get<std::int64_t>() <= std::numeric_limits<Pid>::max()) {
    return static_cast<Pid>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// What the contract says a pid command answers once its pid is decoded.
std::pair<Outcome, std::string> expected_work(std::string_view name, Pid pid,
                                              const nlohmann::json& arguments) {
  const bool listed = kListed.contains(pid);
  if (name == "check_process_exists") return {Outcome::resolved, listed ? "true" : "false"};
  if (name == "get_process_chain") {
    // The fake table gives every process parent 0: a chain of one.
    if (!listed) return {Outcome::resolved, "null"};
    return {Outcome::resolved,
            "[{\"pid\":" + std::to_string(pid) + ",\"name\":\"proc" + std::to_string(pid) + "\"}]"};
  }
  if (name == "get_process_details") {
    if (!listed) return {Outcome::resolved, "null"};
    const std::string number = std::to_string(pid);
    return {Outcome::resolved, "[\"proc" + number + "\",\"/bin/proc " + number + "\"]"};
  }
  const std::string failed = "Failed to kill process with PID: " + std::to_string(pid);
  const auto start_time = arguments.find("start_time");
  if (start_time != arguments.end() && !start_time->is_null() && !start_time->is_string()) {
    return {Outcome::rejected, ""};  // an argument error, checked by its own rules
  }
  const bool single_process = pid != 0 && pid <= std::numeric_limits<pid_t>::max();
  const bool refused = pid == 1 || pid == static_cast<Pid>(::getpid());
  if (!listed || !single_process || refused) {
    return {Outcome::rejected, tidewatch::json_string(failed)};
  }
  if (start_time != arguments.end() && start_time->is_string() &&
      start_time->get<std::string>() != FakeProcessTable::start_time_of(pid)) {
    return {Outcome::rejected,
            tidewatch::json_string(failed +
                                   " (it has ended and its PID now belongs to another process)")};
  }
  return {Outcome::resolved, "true"};
}

void check_rejected_start_time(const std::string& json) {
  const auto text = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  require(text.is_string(), "a rejection is a JSON string", json);
  const std::string& message = text.get_ref<const std::string&>();
  require(message.starts_with(
              "invalid args `start_time` for command `kill_process_by_pid`: invalid type: ") &&
              message.ends_with(", expected a string"),
          "a start time that is not a string is an argument error", message);
}

void check_rejected_argument(std::string_view name, const std::string& json,
                             const nlohmann::json& arguments) {
  const std::string prefix = "invalid args `pid` for command `" + std::string(name) + "`: ";
  const auto text = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  require(text.is_string(), "a rejection is a JSON string", json);
  const std::string& message = text.get_ref<const std::string&>();
  // The name is echoed; a name that is not UTF-8 comes back with U+FFFD.
  const std::string echoed_prefix =
      nlohmann::json::parse(tidewatch::json_string(prefix)).get<std::string>();
  require(message.starts_with(echoed_prefix), "argument rejection names key and command", message);
  const std::string_view description = std::string_view(message).substr(echoed_prefix.size());

  const auto member = arguments.is_object() ? arguments.find("pid") : arguments.end();
  if (!arguments.is_object() || member == arguments.end()) {
    const std::string missing =
        nlohmann::json::parse(
            tidewatch::json_string("command " + std::string(name) + " missing required key pid"))
            .get<std::string>();
    require(description == missing, "a missing pid is named as missing", message);
    return;
  }
  require(description.ends_with(", expected u32"), "a bad pid says what was expected", message);
  if (member->is_number_integer()) {
    require(description.starts_with("invalid value: integer `"),
            "an out-of-range pid is a value error", message);
  } else {
    require(description.starts_with("invalid type: "), "a pid of another kind is a type error",
            message);
  }
}

// Whether the arguments name another machine, or a `sudo` that is not a
// boolean: members every command that takes a host checks.
bool names_other_host(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return false;
  const auto host = arguments.find("host");
  if (host != arguments.end() && !host->is_null() && *host != "") return true;
  const auto sudo = arguments.find("sudo");
  return sudo != arguments.end() && !sudo->is_null() && !sudo->is_boolean();
}

void check_close_refusal(const std::string& json) {
  const auto text = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  require(text.is_string(), "a close_connection refusal is a JSON string", json);
  const std::string& message = text.get_ref<const std::string&>();
  if (message == tidewatch::kNotAConnection || message == tidewatch::kConnectionGone) return;
  for (const char* key : {"protocol", "local_address", "remote_address", "cookie"}) {
    const std::string prefix =
        std::string("invalid args `") + key + "` for command `close_connection`: ";
    if (message.starts_with(prefix)) return;
  }
  tidewatch::fuzzing::fail("close_connection is refused by an argument or a refusal text", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view name = input.substr(0, line_end);
  nlohmann::json arguments;  // null: no argument object
  if (line_end != std::string_view::npos) {
    const std::string_view text = input.substr(line_end + 1);
    arguments = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (arguments.is_discarded()) arguments = std::string(text);
  }

  auto answers = std::make_shared<Answers>();
  bool answered_before_return = false;
  world.dispatcher.dispatch(name, arguments,
                            tidewatch::Reply([answers](Outcome outcome, std::string json) {
                              const std::lock_guard lock(answers->mutex);
                              answers->received.emplace_back(outcome, std::move(json));
                            }));
  {
    const std::lock_guard lock(answers->mutex);
    answered_before_return = !answers->received.empty();
  }
  std::promise<void> drained;
  asio::post(world.pool, [&drained] { drained.set_value(); });
  drained.get_future().wait();

  const std::lock_guard lock(answers->mutex);
  require(answers->received.size() == 1, "exactly one answer", name);
  const auto& [outcome, json] = answers->received.front();
  const std::vector<Pid> signalled = world.signaller.take();

  const tidewatch::Command* command = tidewatch::find_command(name);
  if (command == nullptr) {
    require(answered_before_return, "an unknown name is rejected before dispatch returns", name);
    require(outcome == Outcome::rejected &&
                json == tidewatch::json_string("command " + std::string(name) + " not found"),
            "an unknown name gets the not-found text", json);
  } else if (name == "list_ssh_hosts") {
    // This dispatcher reaches no other machine and reads no ~/.ssh/config.
    require(outcome == Outcome::resolved && json == "[]", "no hosts without ssh", json);
  } else if (name == "accept_host_key" || names_other_host(arguments)) {
    // This dispatcher reaches no other machine: a call naming one is refused,
    // by an argument or because no host can be reached.
    require(outcome == Outcome::rejected &&
                (json.starts_with("\"invalid args `") ||
                 json == tidewatch::json_string("Other machines cannot be reached from here") ||
                 json == tidewatch::json_string("This works only on this computer")),
            "a call naming another machine is refused", json);
  } else if (name == "get_unlisted_sockets") {
    require(outcome == Outcome::resolved && json == kUnlistedList,
            "the unlisted-sockets command ignores arguments", json);
  } else if (command->argument == tidewatch::CommandArgument::connection) {
    // The fake kernel lists no connection: every call is refused, by its
    // arguments or because there is nothing to close.
    require(outcome == Outcome::rejected, "close_connection on the fake kernel is refused", json);
    check_close_refusal(json);
  } else if (command->argument == tidewatch::CommandArgument::none) {
    require(outcome == Outcome::resolved && json == kPortList, "port commands ignore arguments",
            json);
  } else if (command->argument == tidewatch::CommandArgument::since) {
    // Kept answers make the difference depend on earlier calls; whatever it
    // is, it is an answer object or a refusal of the arguments.
    require((outcome == Outcome::resolved && json.starts_with("{\"generation\":")) ||
                (outcome == Outcome::rejected && json.starts_with("\"invalid args `") &&
                 json.find("for command `get_port_changes`: ") != std::string::npos),
            "a change list answers or refuses its arguments", json);
  } else if (command->argument == tidewatch::CommandArgument::port) {
    const auto member = arguments.is_object() ? arguments.find("port") : arguments.end();
    const auto port = member != arguments.end() ? whole_u32(*member) : std::nullopt;
    if (arguments.is_object() && port && *port >= 1 && *port <= 65535) {
      // The stand-in lsof lists one listener, on port 80.
      require(outcome == Outcome::resolved && json == (*port == 80 ? kPortList : "[]"),
              "a decoded port answers that port's holders", json);
    } else {
      require(outcome == Outcome::rejected &&
                  json.starts_with("\"invalid args `port` for command `get_port_holders`: "),
              "an undecodable port is rejected", json);
    }
  } else if (command->argument == tidewatch::CommandArgument::port_question) {
    const auto member = arguments.is_object() ? arguments.find("port") : arguments.end();
    const auto port = member != arguments.end() ? whole_u32(*member) : std::nullopt;
    const auto protocol = arguments.is_object() ? arguments.find("protocol") : arguments.end();
    const bool protocol_ok = protocol == arguments.end() || protocol->is_null() ||
                             *protocol == "TCP" || *protocol == "UDP";
    if (arguments.is_object() && port && *port >= 1 && *port <= 65535 && protocol_ok) {
      // The fake probe binds everything: the port is free whoever holds it.
      require(
          outcome == Outcome::resolved && json.find("\"verdict\":\"free\"") != std::string::npos,
          "a decoded port is answered with its verdict", json);
    } else {
      require(outcome == Outcome::rejected &&
                  (json.starts_with("\"invalid args `port` for command `why_port`: ") ||
                   json.starts_with("\"invalid args `protocol` for command `why_port`: ")),
              "an undecodable port or protocol is rejected", json);
    }
  } else if (command->argument == tidewatch::CommandArgument::supervisor) {
    // The stand-in runner succeeds at whatever it is asked to run.
    require((outcome == Outcome::resolved && json == "true") || outcome == Outcome::rejected,
            "a stop resolves with true or is rejected", json);
  } else if (const auto member = arguments.is_object() ? arguments.find("pid") : arguments.end();
             arguments.is_object() && member != arguments.end() && whole_u32(*member)) {
    const Pid pid = *whole_u32(*member);
    const auto expected = expected_work(name, pid, arguments);
    if (expected.second.empty()) {
      require(outcome == Outcome::rejected, "a bad start time is rejected", json);
      check_rejected_start_time(json);
    } else {
      require(std::pair<Outcome, std::string>(outcome, json) == expected,
              "a decoded pid runs the command on that pid", json);
    }
    for (const Pid target : signalled) {
      require(target == pid && name == "kill_process_by_pid",
              "only kill signals, and only its pid");
    }
  } else {
    require(outcome == Outcome::rejected, "an undecodable pid is rejected", json);
    check_rejected_argument(name, json, arguments);
  }
  if (name != "kill_process_by_pid") require(signalled.empty(), "only kill sends signals", name);
  // Whatever was answered must be JSON the page can read.
  require(!nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false).is_discarded(),
          "every answer is valid JSON", json);
  return 0;
}
