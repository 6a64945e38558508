// Who holds a port after a kill, with real servers: one that a supervisor
// starts again, and a pre-forked one whose processes share one socket.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <set>
#include <thread>

#include "page_call/dispatcher.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

using Holders = std::set<Pid>;

// Runs the commands through a real dispatcher on the system's own platform, so the tests see real
// processes and sockets. Servers start and end in their own time, hence the polling in wait_for.
class PortHoldersTest : public ::testing::Test {
 protected:
  // The pids that get_port_holders says hold `port`; every record's local
  // port is `port`.
  Holders holders(std::uint16_t port) {
    const Answer answer = call(dispatcher_, "get_port_holders", {{"port", port}});
    EXPECT_EQ(answer.outcome, Outcome::resolved) << answer.json;
    Holders pids;
    // The failure is already recorded; an empty set lets a waiting caller go on to its deadline,
    // where parsing the error text as records could throw.
    if (answer.outcome != Outcome::resolved) return pids;
    for (const auto& record : nlohmann::json::parse(answer.json)) {
      const std::string local = record["local_address"];
      EXPECT_TRUE(local.ends_with(":" + std::to_string(port))) << local;
      // A process with several sockets on the port gives several records but counts once.
      pids.insert(record["pid"].get<Pid>());
    }
    return pids;
  }

  // Asks again until `done` or `limit` has passed; the last answer.
  Holders wait_for(std::uint16_t port, const std::function<bool(const Holders&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The steady clock is not moved by changes to the system time, so the limit holds.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Asked once before the clock is looked at, so there is an answer even with a limit of zero.
    // Running out of time is not reported: the caller must check what it got.
    Holders last = holders(port);
    while (!done(last) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      last = holders(port);
    }
    return last;
  }

  // Goes through the command and not the system call of the same name, which this member hides
  // inside the fixture.
  Answer kill(Pid pid) { return call(dispatcher_, "kill_process_by_pid", {{"pid", pid}}); }

  // Declared before the dispatcher, which is built with it; members are destroyed in reverse
  // order, so the pool also outlasts the dispatcher.
  asio::thread_pool pool_{4};
  Dispatcher dispatcher_{pool_, system_platform()};
};

// The probe closes on return, which leaves the number free for the server that the test starts on
// it.
std::uint16_t free_port() {
  const LoopbackSocket probe(SOCK_STREAM);
  return probe.port();
}

TEST_F(PortHoldersTest, ARestartedServerStillHoldsThePortUntilItsSupervisorEnds) {
  const std::uint16_t port = free_port();
  // Starts the server again whenever it ends; ends it and itself on SIGTERM.
  ChildProcess supervisor({"sh", "-c",
                           "trap 'kill $child; exit 0' TERM; "
                           "while :; do \"$0\" \"$1\" & child=$!; wait $child; done",
                           TIDEWATCH_PORT_SERVER, std::to_string(port)});
  // The server needs time to start and listen, so the test waits for one holder before it reads
  // the pid.
  const Holders first = wait_for(port, [](const Holders& pids) { return pids.size() == 1; });
  ASSERT_EQ(first.size(), 1U) << "the server never listened";
  const Pid server = *first.begin();

  EXPECT_EQ(kill(server), resolved("true"));
  // An empty answer is not enough to stop on: between the end of the old server and the start of
  // the next, nobody holds the port. The wait ends with a holder that is not the killed pid.
  const Holders after = wait_for(
      port, [server](const Holders& pids) { return !pids.empty() && !pids.contains(server); });
  ASSERT_EQ(after.size(), 1U) << "the port is free: nothing started the server again";
  EXPECT_FALSE(after.contains(server));

  // The chain names who started it again.
  const Answer chain = call(dispatcher_, "get_process_chain", {{"pid", *after.begin()}});
  ASSERT_EQ(chain.outcome, Outcome::resolved) << chain.json;
  const auto links = nlohmann::json::parse(chain.json);
  // The three links are read by index below, so a shorter chain must end the test here.
  ASSERT_GE(links.size(), 3U) << chain.json;
  EXPECT_EQ(links[0]["name"], "port_server");
  EXPECT_EQ(links[1]["pid"], supervisor.pid());
  // From the holder upwards: the new server, the shell that started it, and this test, which
  // started the shell.
  EXPECT_EQ(links[2]["pid"], ::getpid());

  // The shell's trap ends its current child and then leaves the loop, so nothing is left to start
  // the server again and the port comes free.
  EXPECT_EQ(kill(static_cast<Pid>(supervisor.pid())), resolved("true"));
  EXPECT_EQ(wait_for(port, [](const Holders& pids) { return pids.empty(); }), Holders{});
}

TEST_F(PortHoldersTest, APreForkedServerHoldsThePortWhileAnyOfItsProcessesRuns) {
  const std::uint16_t port = free_port();
  ChildProcess master({TIDEWATCH_PORT_SERVER, std::to_string(port), "2"});
  const Pid master_pid = static_cast<Pid>(master.pid());
  // Three is the master and the two workers asked for on the command line. All of them hold the
  // one shared socket, so each is a holder.
  const Holders all = wait_for(port, [](const Holders& pids) { return pids.size() == 3; });
  ASSERT_EQ(all.size(), 3U) << "the master and its two workers never all listened";
  ASSERT_TRUE(all.contains(master_pid));
  Holders workers = all;
  workers.erase(master_pid);
  // With the master taken out, the set has two pids, so its first and last are the two different
  // workers.
  const Pid ended = *workers.begin();
  const Pid other = *workers.rbegin();

  EXPECT_EQ(kill(ended), resolved("true"));
  // One process less does not free the port: the master and the other worker still have the socket
  // open.
  EXPECT_EQ(wait_for(port, [ended](const Holders& pids) { return !pids.contains(ended); }),
            (Holders{master_pid, other}));

  EXPECT_EQ(kill(master_pid), resolved("true"));
  // Only the master was told to end, so the wait also covers the remaining worker going with it.
  EXPECT_EQ(wait_for(port, [](const Holders& pids) { return pids.empty(); }), Holders{});
}

TEST_F(PortHoldersTest, AConnectionToThePortElsewhereDoesNotHoldIt) {
  // A client's connection has the port at its far end only.
  const LoopbackSocket server(SOCK_STREAM);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.port());
  // The kernel completes the connection from the listen queue, so connect succeeds although the
  // test calls no accept.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const Answer answer = call(dispatcher_, "get_port_holders", {{"port", server.port()}});
  ::close(client);
  ASSERT_EQ(answer.outcome, Outcome::resolved) << answer.json;
  // Ours alone: another address may have a socket on the same port.
  nlohmann::json records = nlohmann::json::array();
  for (const auto& record : nlohmann::json::parse(answer.json)) {
    // The client's own end has a port the kernel picked as its local one, so this comparison would
    // let through the listener and an accepted end, but not the client.
    if (record["local_address"] == "127.0.0.1:" + std::to_string(server.port())) {
      records.push_back(record);
    }
  }
  // The listener; the accepted end, not yet accepted, is held by no process.
  ASSERT_EQ(records.size(), 1U) << answer.json;
  EXPECT_EQ(records[0]["state"], "LISTEN");
  EXPECT_EQ(records[0]["pid"], ::getpid());
}

// 0 and 65536 lie just outside the two ends of the range. A string of digits is not read as a
// number, and a fraction is not rounded. A missing port has its own message, without the expected
// range.
TEST_F(PortHoldersTest, RejectsAPortOutOfRangeBeforeAnyScan) {
  const std::string prefix = "invalid args `port` for command `get_port_holders`: ";
  const std::string expected = ", expected a port from 1 to 65535";
  EXPECT_EQ(call(dispatcher_, "get_port_holders", {{"port", 0}}),
            rejected_with(prefix + "invalid value: integer `0`" + expected));
  EXPECT_EQ(call(dispatcher_, "get_port_holders", {{"port", 65536}}),
            rejected_with(prefix + "invalid value: integer `65536`" + expected));
  EXPECT_EQ(call(dispatcher_, "get_port_holders", {{"port", "80"}}),
            rejected_with(prefix + "invalid type: string \"80\"" + expected));
  EXPECT_EQ(call(dispatcher_, "get_port_holders", {{"port", 80.5}}),
            rejected_with(prefix + "invalid type: floating point `80.5`" + expected));
  EXPECT_EQ(call(dispatcher_, "get_port_holders"),
            rejected_with(prefix + "command get_port_holders missing required key port"));
}

}  // namespace
}  // namespace tidewatch::testing
