// The scan against the real lsof, and against a stand-in lsof for the cases
// the real one cannot be made to produce.
#include "port_scanner/port_scanner.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commands/commands.hpp"
#include "platform/process_snapshot.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

TEST(RealLsofTest, FindsOurOwnTcpListenerAndUdpSocket) {
  LoopbackSocket tcp(SOCK_STREAM);
  LoopbackSocket udp(SOCK_DGRAM);
  const auto ports = get_port_info(system_platform());
  ASSERT_TRUE(ports.has_value()) << ports.error();

  const auto find = [&](std::string_view protocol, std::uint16_t port) -> const PortInfo* {
    for (const PortInfo& record : *ports) {
      if (record.pid == static_cast<Pid>(::getpid()) && record.protocol == protocol &&
          record.port == port)
        return &record;
    }
    return nullptr;
  };
  const PortInfo* listener = find("TCP", tcp.port());
  const PortInfo* datagram = find("UDP", udp.port());
  ASSERT_NE(listener, nullptr) << "no record for TCP port " << tcp.port();
  ASSERT_NE(datagram, nullptr) << "no record for UDP port " << udp.port();
  EXPECT_EQ(listener->state, "LISTEN");
  EXPECT_EQ(datagram->state, "UNKNOWN");
  EXPECT_EQ(listener->command, own_command_line());
  EXPECT_EQ(datagram->command, own_command_line());
  EXPECT_FALSE(listener->process_name.empty());
  // Our own start time, which a second look at the process table agrees with.
  const auto own = system_process_table().read_status(static_cast<Pid>(::getpid()));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(listener->start_time, own->start_time);
  EXPECT_EQ(datagram->start_time, own->start_time);
}

class FakeLsofTest : public ::testing::Test {
 protected:
  FakeLsofTest() : path_(fixture_path("fake-lsof")) {}
  ~FakeLsofTest() override {
    ::unsetenv("FAKE_LSOF_OUTPUT");
    ::unsetenv("FAKE_LSOF_EXIT");
    ::unsetenv("FAKE_LSOF_FLOOD_MIB");
  }

  PathPrefix path_;
};

TEST_F(FakeLsofTest, OutputOfAFailingLsofIsStillParsed) {
  ::setenv("FAKE_LSOF_OUTPUT", fixture_path("lsof-output.txt").c_str(), 1);
  ::setenv("FAKE_LSOF_EXIT", "1", 1);
  FakeProcessTable processes;
  processes.processes[412] = {"node", {"node", "server.js"}, "8812"};
  processes.processes[500] = {"zombie", {}, "9000", /*ended=*/true};
  const auto ports = scan_ports(processes, system_program_runner());
  ASSERT_TRUE(ports.has_value()) << ports.error().describe();
  EXPECT_EQ(*ports, (std::vector<PortInfo>{
                        {80, "TCP", 412, "node", "node server.js", "LISTEN", "8812"},
                        {80, "TCP", 412, "node", "node server.js", "LISTEN", "8812"},
                        {631, "TCP", 412, "node", "node server.js", "LISTEN", "8812"},
                        {443, "TCP", 733, "curl", "Unknown", "ESTABLISHED", std::nullopt},
                        {123, "UDP", 500, "zombie", "", "UNKNOWN", std::nullopt},
                    }));
}

TEST_F(FakeLsofTest, LargeOutputOnBothPipesAtOnceDoesNotDeadlock) {
  ::setenv("FAKE_LSOF_FLOOD_MIB", "20", 1);
  FakeProcessTable processes;
  const auto ports = scan_ports(processes, system_program_runner());
  ASSERT_TRUE(ports.has_value()) << ports.error().describe();
  const std::size_t line_length =
      std::string("flood 4242 user 3u IPv4 0x1 0t0 TCP 127.0.0.1:8080 (LISTEN)\n").size();
  // Every whole line but the first (the heading's place); the cut last line may parse too.
  const std::size_t whole_lines = 20 * 1048576 / line_length;
  EXPECT_GE(ports->size(), whole_lines - 1);
  EXPECT_LE(ports->size(), whole_lines);
  EXPECT_EQ(ports->back().port, 8080);
}

TEST(MissingLsofTest, ReportsTheSystemErrorWithItsNumber) {
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent-directory", 1);
  const auto ports = get_port_info(system_platform());
  const auto refreshed = refresh_ports(system_platform());
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error(), "Failed to scan ports: No such file or directory (os error 2)");
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error(), ports.error());
}

TEST(ProcessSnapshotTest, LastsFromItsListingAndReadsArgumentsOnce) {
  FakeProcessTable processes;
  processes.processes[1] = {"init", {"/sbin/init", "splash"}};
  ProcessSnapshot snapshot(processes);
  processes.processes[2] = {"late", {"late"}};  // started after the snapshot
  EXPECT_EQ(snapshot.command_line(1), "/sbin/init splash");
  EXPECT_EQ(snapshot.command_line(2), std::nullopt);
  processes.processes.erase(1);  // gone, but already read
  EXPECT_EQ(snapshot.command_line(1), "/sbin/init splash");
  snapshot.refresh();
  EXPECT_FALSE(snapshot.contains(1));
  EXPECT_EQ(snapshot.command_line(2), "late");
}

TEST(ProcessSnapshotTest, StartTimeIsReadWithTheArgumentsAndNoneForAnEndedProcess) {
  FakeProcessTable processes;
  processes.processes[10] = {"server", {"server"}, "5000"};
  processes.processes[11] = {"zombie", {}, "5001", /*ended=*/true};
  ProcessSnapshot snapshot(processes);
  EXPECT_EQ(snapshot.command_line(10), "server");
  processes.processes[10] = {"newcomer", {"newcomer"}, "7000"};  // took the pid since
  EXPECT_EQ(snapshot.start_time(10), "5000");
  EXPECT_EQ(snapshot.start_time(11), std::nullopt);
  EXPECT_EQ(snapshot.start_time(12), std::nullopt);
}

}  // namespace
}  // namespace tidewatch::testing
