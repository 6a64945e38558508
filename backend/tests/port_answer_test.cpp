// What `tidewatch --port N` finds and prints, on a canned lsof and socket list.
#include "main/port_answer.hpp"

#include <gtest/gtest.h>

#include "port_scanner/port_scanner.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

// Splitting at the last colon keeps IPv6 addresses whole: [::1]:631 gives 631. Port 0 is a real
// answer, different from none, which is given for *, an empty port, 65536 and text without a
// colon. A plus sign is refused here, though the pid field of an lsof line may have one.
TEST(PortOfAddressTest, TakesThePortAfterTheLastColon) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"*:80", 80},
      {"127.0.0.1:8080", 8080},
      {"[::1]:631", 631},
      {"[fe80::1]:0", 0},
      {"*:*", std::nullopt},
      {"1.2.3.4:65536", std::nullopt},
      {"10.0.0.1:", std::nullopt},
      {"no-port", std::nullopt},
      {"1.2.3.4:+80", std::nullopt},
  };
  for (const auto& [address, port] : cases) EXPECT_EQ(local_port(address), port) << address;
}

// Makes a TCP listener as the system's socket list would report it. The port is taken from the
// local address so that the two cannot disagree; an address without a port gives 0.
KernelSocket kernel_socket(std::string id, std::string local, std::uint32_t uid,
                           std::string owner) {
  return KernelSocket{.port = local_port(local).value_or(0),
                      .protocol = "TCP",
                      .state = "LISTEN",
                      .local_address = std::move(local),
                      .remote_address = std::nullopt,
                      .family = "IPv4",
                      .socket_id = std::move(id),
                      .uid = uid,
                      .owner = std::move(owner)};
}

// Two sources are put together: lsof's text gives sockets with their processes, and the socket
// list also has those whose process lsof did not show. Both are filtered by the local port.
TEST(FindPortHoldersTest, KeepsTheLocalPortsSocketsListenersFirstAndOthersUsersUnlisted) {
  FakeRunner runner;
  // A connection out to a far port 8080 is not a holder of 8080 here,
  // though its record's `port` is 8080; the accepted connection is.
  runner.output =
      "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
      "client 7 me 3u IPv4 101 0t0 TCP 127.0.0.1:40000->127.0.0.1:8080 (ESTABLISHED)\n"
      "server 8 me 4u IPv4 102 0t0 TCP 127.0.0.1:8080->127.0.0.1:40000 (ESTABLISHED)\n"
      "server 8 me 3u IPv4 103 0t0 TCP *:8080 (LISTEN)\n"
      "dns 9 me 5u IPv4 104 0t0 UDP *:8080\n"
      "other 10 me 6u IPv4 105 0t0 TCP *:9090 (LISTEN)\n";
  FakeProcessTable processes;
  RecordingSignaller signaller;
  FakeSocketTable sockets;
  // Socket 103 is in lsof's text as well, so it must not be reported a second time. 201 is on port
  // 8080 but missing from lsof, which makes it unlisted, and 202 is just as missing but on another
  // port, so it is left out.
  sockets.before = {kernel_socket("103", "*:8080", 1000, "me"),
                    kernel_socket("201", "127.0.0.2:8080", 0, "root"),
                    kernel_socket("202", "127.0.0.1:9999", 0, "root")};
  Platform platform{processes, runner, signaller, sockets};
  SharedScan shared_scan(platform);

  const auto holders = find_port_holders(platform, shared_scan, 8080);
  ASSERT_TRUE(holders.has_value()) << holders.error();
  std::vector<std::pair<Pid, std::string>> found;
  for (const PortInfo& record : holders->records) found.emplace_back(record.pid, record.state);
  // lsof gave the connection first, then the listener and the UDP socket. The answer moves the
  // listener to the front and the connection to the end, so process 8 appears on both sides of
  // process 9.
  EXPECT_EQ(found, (std::vector<std::pair<Pid, std::string>>{
                       {8, "LISTEN"}, {9, "UNKNOWN"}, {8, "ESTABLISHED"}}));
  ASSERT_EQ(holders->unlisted.size(), 1U);
  EXPECT_EQ(holders->unlisted[0].local_address, "127.0.0.2:8080");
  EXPECT_EQ(holders->unlisted[0].reason, UnlistedReason::other_user);
  EXPECT_TRUE(holders->held());

  // Port 8081 is in neither source. That is a successful answer with no holders, not an error.
  const auto free = find_port_holders(platform, shared_scan, 8081);
  ASSERT_TRUE(free.has_value()) << free.error();
  EXPECT_FALSE(free->held());
}

// Each source can fail by itself, and the text must say which of them did, followed by the
// system's reason.
TEST(FindPortHoldersTest, FailsWithTheScansOrTheSocketListsText) {
  FakeRunner runner;
  runner.error = ENOENT;
  FakeProcessTable processes;
  RecordingSignaller signaller;
  FakeSocketTable sockets;
  Platform platform{processes, runner, signaller, sockets};
  SharedScan shared_scan(platform);
  auto failed = find_port_holders(platform, shared_scan, 80);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to scan ports: No such file or directory (os error 2)");

  // The platform works on these same fakes, so a change made after it was built takes effect. Now
  // lsof works and only the socket list fails; the whole answer must still fail, because records
  // alone could hide another user's process.
  runner.error = 0;
  sockets.error = EACCES;
  failed = find_port_holders(platform, shared_scan, 80);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to list sockets: Permission denied (os error 13)");
}

// Fills in what the table prints. The port is left out because format_port_table gets it as an
// argument, and the supervisor is left empty, which prints as a dash, unless a test sets it.
PortInfo record(std::string protocol, std::string family, std::string local,
                std::optional<std::string> remote, std::string state, Pid pid, std::string name) {
  PortInfo info;
  info.protocol = std::move(protocol);
  info.family = std::move(family);
  info.local_address = std::move(local);
  info.remote_address = std::move(remote);
  info.state = std::move(state);
  info.pid = pid;
  info.process_name = std::move(name);
  return info;
}

// Sets only the protocol, the owner and the reason, which are what the sentence under the table is
// made of.
UnlistedSocket unlisted(std::string protocol, std::string owner, UnlistedReason reason) {
  UnlistedSocket socket;
  socket.protocol = std::move(protocol);
  socket.owner = std::move(owner);
  socket.reason = reason;
  return socket;
}

// A process chooses its own name, so a name could carry terminal commands. Control bytes must come
// out as visible \x text, and so must c2 9b, the UTF-8 form of a control character above the ASCII
// range, while ordinary non-ASCII letters stay as they are.
TEST(FormatPortTableTest, AlignsColumnsAndNeverPassesControlCharactersThrough) {
  PortHolders holders;
  holders.records = {
      record("TCP", "IPv4", "*:8080", std::nullopt, "LISTEN", 12, "node"),
      record("TCP", "IPv6", "[::1]:8080", std::nullopt, "LISTEN", 1234567, "服务器"),
      record("TCP", "IPv4", "127.0.0.1:8080", "127.0.0.1:50000", "ESTABLISHED", 12,
             "evil\x1b]0;owned\x07\xc2\x9b"),
  };
  holders.records[0].supervisor = Supervisor::of_unit(Supervisor::Kind::service, "web.service");
  holders.records[1].supervisor = Supervisor::of_container("docker", "3f4e2b1a9c8d");
  // Widths are counted in terminal cells after escaping. The escaped name takes 28 cells, so with
  // the gap of two the next column starts 30 cells on. The three Chinese characters take two cells
  // each and get 24 spaces, where "node" gets 26.
  EXPECT_EQ(format_port_table(8080, holders, false),
            "PROTO  LOCAL ADDRESS   REMOTE ADDRESS   STATE        PID      PROCESS"
            "                       SUPERVISOR\n"
            "TCP    *:8080          -                LISTEN       12       node"
            "                          web.service\n"
            "TCP6   [::1]:8080      -                LISTEN       1234567  服务器"
            "                        docker 3f4e2b1a9c8d\n"
            "TCP    127.0.0.1:8080  127.0.0.1:50000  ESTABLISHED  12       "
            "evil\\x1b]0;owned\\x07\\xc2\\x9b  -\n");

  // Colour codes take no room on the screen and must not count as width: LISTEN is still followed
  // by 7 spaces, which makes 13 cells, the same as ESTABLISHED with its gap of two.
  const std::string coloured = format_port_table(8080, holders, true);
  EXPECT_NE(coloured.find("\x1b[1mPROTO\x1b[0m  "), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("\x1b[32mLISTEN\x1b[0m       12"), std::string::npos) << coloured;
  // The table's own colours begin with an escape and "[", the name's sequence with an escape and
  // "]", so this search can only find the name's.
  EXPECT_EQ(coloured.find("\x1b]"), std::string::npos) << "the name's escape reached the terminal";
}

// The user's number is added only where one is given, and a socket unit is joined to its service
// with a plus, since either could start the process again. A socket without a unit name becomes
// "socket activation" instead of an empty cell.
TEST(FormatPortTableTest, NamesWhatWouldStartTheProcessAgain) {
  using Kind = Supervisor::Kind;
  Supervisor with_socket = Supervisor::of_unit(Kind::service, "ssh.service");
  with_socket.socket_unit = "ssh.socket";
  const std::vector<std::pair<Supervisor, std::string>> cases = {
      {Supervisor::of_unit(Kind::service, "nginx.service"), "nginx.service"},
      {with_socket, "ssh.service + ssh.socket"},
      {Supervisor::of_unit(Kind::user_service, "pipewire.service", 1000),
       "pipewire.service (user 1000)"},
      {Supervisor::of_unit(Kind::scope, "session-2.scope"), "session-2.scope"},
      {Supervisor::of_container("docker", "3f4e2b1a9c8d"), "docker 3f4e2b1a9c8d"},
      {Supervisor::of_container("podman", "0123456789ab", 1000), "podman 0123456789ab (user 1000)"},
      {Supervisor::of_unit(Kind::socket, "cups.socket"), "cups.socket"},
      {Supervisor::of_unit(Kind::socket, ""), "socket activation"},
      // The unit comes from the process's cgroup path, which its owner names.
      {Supervisor::of_unit(Kind::scope, "app-\x1b]0;x\x07.scope"), "app-\\x1b]0;x\\x07.scope"},
  };
  for (const auto& [supervisor, text] : cases) {
    PortHolders holders;
    holders.records = {record("TCP", "IPv4", "*:22", std::nullopt, "LISTEN", 5, "sshd")};
    holders.records[0].supervisor = supervisor;
    const std::string table = format_port_table(22, holders, false);
    const std::string last_line = table.substr(table.find('\n') + 1);
    // The supervisor is the last column, so the rest of the row from the name on is checked. The
    // heading PROCESS is 7 wide and the gap 2, which leaves 5 spaces after "sshd".
    EXPECT_EQ(last_line.substr(last_line.find("sshd")), "sshd     " + text + "\n") << table;
  }
}

// With no records there is no table, only the sentence. Three sockets give two protocols and two
// users, because each is named once.
TEST(FormatPortTableTest, SaysWhoElseHoldsThePortOrThatNothingDoes) {
  PortHolders others;
  others.unlisted = {unlisted("TCP", "postgres", UnlistedReason::other_user),
                     unlisted("UDP", "postgres", UnlistedReason::other_user),
                     unlisted("TCP", "root", UnlistedReason::other_user)};
  EXPECT_EQ(format_port_table(5432, others, false),
            "port 5432 (TCP and UDP, users postgres and root): held by another user's process "
            "(run as administrator to see which)\n");

  // Below a table the sentence says "also held", and the other reason changes the advice: the
  // process is in another PID namespace, so running as administrator is not suggested.
  PortHolders mixed;
  mixed.records = {record("UDP", "IPv4", "*:53", std::nullopt, "UNKNOWN", 4, "dns")};
  mixed.unlisted = {unlisted("UDP", "root", UnlistedReason::out_of_sight)};
  EXPECT_EQ(format_port_table(53, mixed, false),
            "PROTO  LOCAL ADDRESS  REMOTE ADDRESS  STATE    PID  PROCESS  SUPERVISOR\n"
            "UDP    *:53           -               UNKNOWN  4    dns      -\n"
            "port 53 (UDP, user root): also held by a process out of sight here (in another PID "
            "namespace, such as a container's)\n");

  // With neither records nor unlisted sockets the answer is one plain line, without a heading.
  EXPECT_EQ(format_port_table(9, PortHolders{}, false), "nothing holds port 9\n");
}

}  // namespace
}  // namespace tidewatch::testing
