/*
 * Named commands with JSON arguments go through a dispatcher built on fake platform services, and
 * the tests compare the outcome and the exact JSON text that comes back. A test sets up its case
 * by changing the fakes, which the dispatcher reads when a command runs, and then checks what the
 * fakes recorded, such as scans run or signals sent. The fixture is built afresh for each test, so
 * such changes do not carry over. The last test needs no dispatcher: it checks that a stop request
 * breaks off the wait before a kill.
 */
#include "page_call/dispatcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "platform/stoppable_signaller.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

// The two rows differ on purpose. PID 412 is in the fake process table and its TCP row has a
// state; PID 9 is not in the table and its UDP row has no state, so its record falls back to
// "Unknown" for the command, "UNKNOWN" for the state and null for the start time.
constexpr std::string_view kTwoSockets =
    "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
    "node 412 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)\n"
    "dns 9 user 8u IPv4 0x4 0t0 UDP *:53\n";

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    processes_.processes[412] = {"node", {"node", "server.js"}};
    processes_.processes[412].supervisor =
        Supervisor::of_unit(Supervisor::Kind::service, "node-app.service");
    // An argument with a space inside it, and below it a process with no arguments at all, are the
    // two edge cases for how a command line is joined.
    processes_.processes[77] = {"spaced", {"a", "b c", "d"}};
    processes_.processes[78] = {"kworker/0:1", {}};
    runner_.output = kTwoSockets;
  }

  // Members are built in declaration order, so the fakes must stay above platform_, and platform_
  // and pool_ above dispatcher_, which is built from them. platform_ refers to the fakes rather
  // than copying them: tests change them after construction and expect the next command to see it.
  FakeProcessTable processes_;
  FakeRunner runner_;
  RecordingSignaller signaller_;
  FakeSocketTable sockets_;
  FakeNetworkNamespaces namespaces_;
  Platform platform_{processes_, runner_, signaller_, sockets_, system_socket_owners(),
                     namespaces_};
  // More than one thread, so that the test of many calls at once has calls that really overlap.
  asio::thread_pool pool_{4};
  Dispatcher dispatcher_{pool_, platform_};
};

TEST_F(DispatcherTest, UnknownNamesAreRejectedAtOnceWithoutATask) {
  using namespace std::string_literals;
  // Near misses: wrong case, stray white space, empty, and a name with a NUL inside. The s suffix
  // keeps that last one whole at 15 characters; as a plain C string it would end at the NUL and
  // become the valid "get_port_info".
  for (const std::string& name : {"Get_Port_Info"s, ""s, " get_port_info"s, "get_port_info "s,
                                  "get_port_info\n"s, "nope"s, "get_port_info\0x"s}) {
    // The reply writes to these locals by reference, which works only because a rejected name is
    // answered before dispatch returns.
    bool answered = false;
    std::string json;
    dispatcher_.dispatch(name, nlohmann::json::object(),
                         Reply([&](Outcome outcome, std::string text) {
                           answered = true;
                           EXPECT_EQ(outcome, Outcome::rejected);
                           json = std::move(text);
                         }));
    // Answered on this thread, before dispatch returned.
    EXPECT_TRUE(answered) << name;
    EXPECT_EQ(json, rejected_with("command " + name + " not found").json);
  }
  // An empty name leaves two spaces in the message, one from either side of it.
  EXPECT_EQ(call(dispatcher_, "").json, "\"command  not found\"");
  EXPECT_EQ(runner_.runs, 0);
}

TEST_F(DispatcherTest, PortCommandsAnswerTheListAndIgnoreArguments) {
  // The kernel's figures for lsof's first socket, found under its DEVICE column.
  KernelSocket listener{80, "TCP", "LISTEN", "*:80", {}, "IPv4", "0x1", 1000, "user"};
  // The cookie is a number here but a string in the expected JSON ("42"). The UDP row has no
  // kernel socket to match, so its cookie and byte counts are null.
  listener.identity = SocketIdentity{.family = 2, .protocol = 6, .cookie = 42};
  listener.bytes_sent = 5000;
  listener.bytes_received = 7;
  sockets_.before = {listener};
  const std::string expected =
      R"([{"port":80,"protocol":"TCP","pid":412,"process_name":"node","command":"node server.js","state":"LISTEN","start_time":"100",)"
      R"("local_address":"*:80","remote_address":null,"family":"IPv4","bytes_sent":5000,"bytes_received":7,"cookie":"42","supervisor":{"kind":"service","unit":"node-app.service"},"netns":"4026531840","namespace":null},)"
      R"({"port":53,"protocol":"UDP","pid":9,"process_name":"dns","command":"Unknown","state":"UNKNOWN","start_time":null,)"
      R"("local_address":"*:53","remote_address":null,"family":"IPv4","bytes_sent":null,"bytes_received":null,"cookie":null,"supervisor":null,"netns":"4026531840","namespace":null}])";
  for (const char* command : {"get_port_info", "refresh_ports"}) {
    EXPECT_EQ(call(dispatcher_, command), resolved(expected));
    EXPECT_EQ(call(dispatcher_, command, {{"pid", 5}}), resolved(expected));
    EXPECT_EQ(call(dispatcher_, command, "not an object"), resolved(expected));
  }
  // A header with no rows is a successful scan of nothing, which answers an empty list and not an
  // error.
  runner_.output = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";
  EXPECT_EQ(call(dispatcher_, "get_port_info"), resolved("[]"));
}

TEST_F(DispatcherTest, ScanFailureCarriesTheSystemError) {
  runner_.error = ENOENT;
  for (const char* command : {"get_port_info", "refresh_ports"}) {
    EXPECT_EQ(call(dispatcher_, command),
              rejected_with("Failed to scan ports: No such file or directory (os error 2)"));
  }
}

TEST_F(DispatcherTest, PortChangesKeepTheLastAnswerAndRefuseBadArguments) {
  // Checks that the call resolved before parsing, so a rejection shows its own text in the
  // failure.
  const auto answer = [&](const nlohmann::json& arguments) {
    const auto result = call(dispatcher_, "get_port_changes", arguments);
    EXPECT_EQ(result.outcome, Outcome::resolved) << result.json;
    return nlohmann::json::parse(result.json);
  };
  // Without `since` there is nothing to compare against, so the answer is a full list; its
  // generation is what the next call passes back.
  const nlohmann::json first = answer(nlohmann::json::object());
  EXPECT_TRUE(first["full"].get<bool>());
  ASSERT_EQ(first["records"].size(), 2U);
  EXPECT_EQ(first["processes"][0]["command"], "node server.js");

  // The same scan's records again, told against the answer just given.
  const nlohmann::json second = answer({{"since", first["generation"]}});
  EXPECT_FALSE(second["full"].get<bool>()) << second.dump();
  EXPECT_TRUE(second["added"].empty() && second["removed"].empty() && second["changed"].empty());
  // The UDP row is gone from this scan, so the next answer must report exactly the id of the
  // second record of the first answer as removed.
  runner_.output =
      "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
      "node 412 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)\n";
  // A null `host` is accepted, unlike the number 5 among the bad arguments below.
  const nlohmann::json third = answer({{"since", second["generation"]}, {"host", nullptr}});
  EXPECT_EQ(third["removed"], nlohmann::json::array({first["records"][1]["id"]}));
  // The whole list in columns, whatever the caller held.
  const nlohmann::json columns = answer({{"since", third["generation"]}, {"form", "columns"}});
  // Asking for columns does not by itself make an answer full: this call names a generation, and
  // the next one, which names none, gets the columns to check.
  EXPECT_FALSE(columns["full"].get<bool>());
  // Columns hold one array per field, with one entry per record. Only the port 80 record is left,
  // so the arrays have length one.
  const nlohmann::json whole = answer({{"form", "columns"}});
  EXPECT_EQ(whole["columns"]["id"], nlohmann::json::array({first["records"][0]["id"]}));
  EXPECT_EQ(whole["columns"]["local_address"], nlohmann::json::array({"*:80"}));

  struct Case {
    nlohmann::json arguments;
    std::string text;
  };
  // The wording tells two failures apart: "invalid type" when the JSON kind is wrong (the string
  // "3"), "invalid value" when the kind fits but the value does not (-1 for an unsigned number,
  // "rows" for a form).
  const std::vector<Case> cases{
      {{{"since", "3"}},
       "invalid args `since` for command `get_port_changes`: invalid type: "
       "string \"3\", expected u64"},
      {{{"since", -1}},
       "invalid args `since` for command `get_port_changes`: invalid value: "
       "integer `-1`, expected u64"},
      {{{"host", 5}},
       "invalid args `host` for command `get_port_changes`: invalid type: "
       "integer `5`, expected a string"},
      {{{"form", "rows"}},
       "invalid args `form` for command `get_port_changes`: invalid value: "
       "string \"rows\", expected \"objects\" or \"columns\""},
      {{{"form", 1}},
       "invalid args `form` for command `get_port_changes`: invalid type: "
       "integer `1`, expected a string"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(call(dispatcher_, "get_port_changes", test.arguments), rejected_with(test.text));
  }
  // A valid generation does not hide a failed scan: the caller gets the error, not the answer it
  // held before.
  runner_.error = ENOENT;
  EXPECT_EQ(call(dispatcher_, "get_port_changes", {{"since", third["generation"]}}),
            rejected_with("Failed to scan ports: No such file or directory (os error 2)"));
}

TEST_F(DispatcherTest, UnlistedSocketsAreTheKernelsSocketsNoRecordNames) {
  // The first socket matches the lsof row for port 80 by its DEVICE value 0x1, so it counts as
  // listed. Nothing in the lsof output matches the second, so it alone is reported.
  sockets_.before = {
      {80, "TCP", "LISTEN", "*:80", {}, "IPv4", "0x1", 1000, "user"},
      {5599, "TCP", "ESTABLISHED", "[::1]:5599", "[::1]:40000", "IPv6", "99", 0, "root"}};
  const std::string expected =
      R"([{"port":5599,"protocol":"TCP","state":"ESTABLISHED","local_address":"[::1]:5599",)"
      R"("remote_address":"[::1]:40000","family":"IPv6","owner":"root","reason":"other_user",)"
      R"("netns":"4026531840"}])";
  EXPECT_EQ(call(dispatcher_, "get_unlisted_sockets"), resolved(expected));
  EXPECT_EQ(call(dispatcher_, "get_unlisted_sockets", {{"pid", 5}}), resolved(expected));

  // With only the matched socket left, the answer is an empty list.
  sockets_.before.pop_back();
  EXPECT_EQ(call(dispatcher_, "get_unlisted_sockets"), resolved("[]"));
}

TEST_F(DispatcherTest, UnlistedSocketsFailWithWhicheverSourceFailed) {
  // One source fails at a time, the first error being cleared before the second is set, so each
  // message can be tied to its source.
  sockets_.error = EACCES;
  EXPECT_EQ(call(dispatcher_, "get_unlisted_sockets"),
            rejected_with("Failed to list sockets: Permission denied (os error 13)"));
  sockets_.error = 0;
  runner_.error = ENOENT;
  EXPECT_EQ(call(dispatcher_, "get_unlisted_sockets"),
            rejected_with("Failed to scan ports: No such file or directory (os error 2)"));
}

TEST_F(DispatcherTest, BadPidIsRejectedBeforeAnyWork) {
  struct Case {
    nlohmann::json arguments;
    std::string description;
  };
  // 4294967296 is one more than the largest u32, so it is refused here, while 4294967295 passes
  // the check and is looked up like other PIDs in the process queries below. Null arguments count
  // as a missing key.
  const std::vector<Case> cases{
      {nullptr, "command NAME missing required key pid"},
      {{{"pid", "412"}}, "invalid type: string \"412\", expected u32"},
      {{{"pid", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"pid", 4294967296}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"pid", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
  };
  for (const char* command :
       {"kill_process_by_pid", "check_process_exists", "get_process_details"}) {
    for (const Case& c : cases) {
      std::string description = c.description;
      // Only the missing-key text names the command inside its description; NAME is its
      // four-letter placeholder. The other descriptions pass through unchanged.
      if (const auto at = description.find("NAME"); at != std::string::npos)
        description.replace(at, 4, command);
      EXPECT_EQ(call(dispatcher_, command, c.arguments),
                rejected_with("invalid args `pid` for command `" + std::string(command) +
                              "`: " + description));
    }
  }
  // The rejections came from the arguments alone: the process table was not listed and nothing was
  // signalled.
  EXPECT_EQ(processes_.listings, 0);
  EXPECT_TRUE(signaller_.sent().empty());
}

TEST_F(DispatcherTest, ProcessQueries) {
  EXPECT_EQ(call(dispatcher_, "check_process_exists", {{"pid", 412}}), resolved("true"));
  // Zero and the largest u32 are well-formed PIDs that no process has, so they resolve to false
  // and are not rejected.
  EXPECT_EQ(call(dispatcher_, "check_process_exists", {{"pid", 0}}), resolved("false"));
  EXPECT_EQ(call(dispatcher_, "check_process_exists", {{"pid", 4294967295}}), resolved("false"));
  EXPECT_EQ(call(dispatcher_, "get_process_details", {{"pid", 412}}),
            resolved(R"(["node","node server.js"])"));
  // Arguments are joined with single spaces and not quoted.
  EXPECT_EQ(call(dispatcher_, "get_process_details", {{"pid", 77}}),
            resolved(R"(["spaced","a b c d"])"));
  // A process without arguments gives an empty command line, which differs from the null given for
  // a PID that is not in the table.
  EXPECT_EQ(call(dispatcher_, "get_process_details", {{"pid", 78}}),
            resolved(R"(["kworker/0:1",""])"));
  EXPECT_EQ(call(dispatcher_, "get_process_details", {{"pid", 5}}), resolved("null"));
}

TEST_F(DispatcherTest, KillSignalsAListedProcessTermThenKill) {
  EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", {{"pid", 412}}), resolved("true"));
  using Sent = RecordingSignaller::Sent;
  EXPECT_EQ(signaller_.sent(), (std::vector<Sent>{{412, Signal::terminate}, {412, Signal::kill}}));
  // One wait for the whole kill, the pause that gives the process time to act on the first signal.
  EXPECT_EQ(signaller_.sleeps(), 1);
}

TEST_F(DispatcherTest, KillRefusesUnlistedGroupAndProtectedPidsWithoutSignalOrWait) {
  processes_.processes[0] = {"sched",
                             {}};  // even if a table listed 0, kill(0) would hit our own group
  processes_.processes[1] = {"init", {"/sbin/init"}};
  // The test's own PID is put in the table, as 0 and 1 are, so that their refusal cannot be
  // explained by their being unlisted.
  const auto own_pid = static_cast<Pid>(::getpid());
  processes_.processes[own_pid] = {"tidewatch", {"tidewatch"}};
  // PID 5 is simply unlisted. The last two do not fit a signed 32-bit pid_t: 2147483648 would turn
  // negative and 4294967295 would become -1, which kill() takes as every process it may signal.
  for (const std::uint64_t pid :
       std::initializer_list<std::uint64_t>{5, 0, 1, own_pid, 2147483648ULL, 4294967295ULL}) {
    EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", {{"pid", pid}}),
              rejected_with("Failed to kill process with PID: " + std::to_string(pid)));
    EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", {{"pid", pid}, {"start_time", "100"}}),
              rejected_with("Failed to kill process with PID: " + std::to_string(pid)));
  }
  // Refusal comes before a process is even opened for signalling, not just before the signal.
  EXPECT_TRUE(signaller_.opened().empty());
  EXPECT_TRUE(signaller_.sent().empty());
  EXPECT_EQ(signaller_.sleeps(), 0);
}

TEST_F(DispatcherTest, KillWithAStartTimeSignalsOnlyTheProcessThatStartedThen) {
  using Sent = RecordingSignaller::Sent;
  // The recording signaller's processes all started at "100".
  EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", {{"pid", 412}, {"start_time", "99"}}),
            rejected_with("Failed to kill process with PID: 412 (it has ended and its PID now "
                          "belongs to another process)"));
  EXPECT_TRUE(signaller_.sent().empty());
  EXPECT_EQ(signaller_.sleeps(), 0);

  // null is the same as no start time: the page sends what the record holds.
  for (const nlohmann::json& start_time : {nlohmann::json("100"), nlohmann::json()}) {
    EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", {{"pid", 412}, {"start_time", start_time}}),
              resolved("true"));
  }
  EXPECT_EQ(signaller_.sent(), (std::vector<Sent>{{412, Signal::terminate},
                                                  {412, Signal::kill},
                                                  {412, Signal::terminate},
                                                  {412, Signal::kill}}));
}

TEST_F(DispatcherTest, KillRejectsAStartTimeThatIsNotAString) {
  const std::string prefix =
      "invalid args `start_time` for command `kill_process_by_pid`: invalid type: ";
  // A number is not converted, so even 100 is refused although the string "100" would match. The
  // second member is how the message names the JSON kind found.
  const std::vector<std::pair<nlohmann::json, std::string>> cases{
      {100, "integer `100`"},
      {-1, "integer `-1`"},
      {1.5, "floating point `1.5`"},
      {true, "boolean `true`"},
      {nlohmann::json::array({"100"}), "sequence"},
      {{{"ticks", "100"}}, "map"},
  };
  for (const auto& [start_time, found] : cases) {
    EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", {{"pid", 412}, {"start_time", start_time}}),
              rejected_with(prefix + found + ", expected a string"));
  }
  // A bad pid is reported first, as without a start time.
  EXPECT_EQ(call(dispatcher_, "kill_process_by_pid", {{"pid", "412"}, {"start_time", 5}}),
            rejected_with("invalid args `pid` for command `kill_process_by_pid`: invalid type: "
                          "string \"412\", expected u32"));
  // A malformed start time must stop the kill outright; treating it as absent would signal the
  // process without the check the caller asked for.
  EXPECT_TRUE(signaller_.opened().empty());
  EXPECT_TRUE(signaller_.sent().empty());
}

TEST_F(DispatcherTest, ManyCallsAtOnceEachAnswerExactlyOnce) {
  constexpr int kCalls = 100;
  std::atomic<int> answers{0};
  std::atomic<int> duplicates{0};
  std::latch all_answered(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // Even calls scan and odd calls look up a PID, so slow and quick work mix. Odd PIDs other than
    // 77 are not in the table, but "false" is still a resolved answer, so all 100 calls should
    // count.
    const bool scan = i % 2 == 0;
    // Each call has its own flag, shared with its reply by value because the loop variable is gone
    // by the time a pool thread may answer.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    dispatcher_.dispatch(scan ? "get_port_info" : "check_process_exists",
                         scan ? nlohmann::json() : nlohmann::json{{"pid", i}},
                         Reply([&, seen](Outcome outcome, std::string) {
                           // exchange returns the old value, so a first reply sees false and a
                           // second one for the same call sees true and is counted.
                           if (seen->exchange(true)) ++duplicates;
                           if (outcome == Outcome::resolved) ++answers;
                           // Counting down last means both counters are already updated for this
                           // call when wait() returns.
                           all_answered.count_down();
                         }));
  }
  all_answered.wait();
  EXPECT_EQ(answers, kCalls);
  EXPECT_EQ(duplicates, 0);
}

TEST(StoppableSignallerTest, PassesSignalsOnAndItsWaitEndsOnlyOnStop) {
  RecordingSignaller recorder;
  StopSignal stop;
  StoppableSignaller signaller(recorder, stop);
  auto opened = signaller.open(412);
  // Must be an assertion that ends the test, since the next line dereferences the result.
  ASSERT_TRUE(opened.has_value());
  // send returns a value only on failure, so an empty result means the signal was passed on.
  EXPECT_FALSE((*opened)->send(Signal::terminate).has_value());
  using Sent = RecordingSignaller::Sent;
  EXPECT_EQ(recorder.sent(), (std::vector<Sent>{{412, Signal::terminate}}));

  EXPECT_NO_THROW(signaller.wait_before_kill());
  std::thread closer([&] { stop.request(); });
  // The stop may arrive before this wait starts or while it is under way; it must throw in both
  // cases. EXPECT rather than ASSERT lets the test go on to join the thread, since destroying an
  // unjoined one would end the program.
  EXPECT_THROW(signaller.wait_before_kill(), std::runtime_error);
  closer.join();
  // A stop is lasting: a wait that begins after it throws too.
  EXPECT_THROW(signaller.wait_before_kill(), std::runtime_error);
}

}  // namespace
}  // namespace tidewatch::testing
