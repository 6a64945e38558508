// The join of the processes' descriptors with the kernel's socket lists, and
// the names of network namespaces, from values alone.
#include "port_scanner/kernel_join.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace tidewatch::testing {
namespace {

// Builds kernel sockets, dumped sockets and process owners by hand, joins them, and checks the
// records that come out. The link between the two sides is the socket's inode: a number in an
// owner's descriptor, a string in a written socket's id. The later tests add sockets still in the
// form of a dump, the cutting of long commands, and the choice of a name for a network namespace
// from the processes inside it. The builders fill in fixed values, such as the cookie 77, which
// the expectations repeat, so the two must be changed together.
KernelSocket listener(std::string inode, std::string local, std::uint16_t port) {
  KernelSocket socket;
  socket.port = port;
  socket.protocol = "TCP";
  socket.state = "LISTEN";
  socket.local_address = std::move(local);
  socket.family = "IPv4";
  socket.socket_id = std::move(inode);
  socket.identity = SocketIdentity{};
  socket.identity->cookie = 77;
  socket.bytes_sent = 0;
  socket.bytes_received = 0;
  return socket;
}

// Leaves identity and byte counts unset, unlike the listener, so the tests can tell "not known"
// from zero.
KernelSocket datagram(std::string inode, std::string local, std::uint16_t port) {
  KernelSocket socket;
  socket.port = port;
  socket.protocol = "UDP";
  socket.state = "UNKNOWN";
  socket.local_address = std::move(local);
  socket.family = "IPv6";
  socket.socket_id = std::move(inode);
  return socket;
}

// The name is copied, not moved, because the command line below is built from it as well.
SocketOwner owner(Pid pid, std::string name, std::vector<SocketDescriptor> sockets) {
  SocketOwner process;
  process.pid = pid;
  process.name = name;
  process.command_line = "/usr/sbin/" + name + " -g daemon";
  process.start_time = "1234";
  process.sockets = std::move(sockets);
  return process;
}

// Covers the matching itself: which descriptors yield a record, in what order, and in which
// namespace.
TEST(JoinSocketOwnersTest, OneRecordPerDescriptorInTheOwnersOrder) {
  const std::vector<KernelSocket> own{listener("100", "127.0.0.1:8080", 8080),
                                      datagram("200", "[::1]:53", 53)};
  const std::vector<KernelSocket> container{listener("300", "*:80", 80)};
  const SharedNamespace web(NetworkNamespace{NetworkNamespace::Kind::container, "web-1", "3f2a"});
  // The lists are passed by pointer, so both vectors must outlive this one. An empty last member
  // stands for the scanner's own namespace, and its records then carry no namespace description.
  const std::vector<NamespaceList> lists{{4026531840, &own, {}}, {4026532999, &container, web}};

  // A fork shares descriptor 3's listener; a dup() gives pid 10 two of it;
  // a Unix socket (inode 900) is in no list.
  const std::vector<SocketOwner> owners{
      owner(10, "nginx", {{3, 100}, {4, 900}, {5, 200}, {6, 100}}),
      owner(11, "nginx", {{3, 100}}),
      owner(20, "httpd", {{7, 300}}),
  };
  const std::vector<PortInfo> records = join_socket_owners(owners, lists);

  struct Expected {
    Pid pid;
    std::string socket_id;
    std::string netns;
    bool elsewhere;
  };
  // Pid 10 has four descriptors but gets three records: 100, 200 and 100 again, since 900 matches
  // nothing. Pids 11 and 20 add one each, which makes five. The repeated 100 shows that duplicates
  // are kept, not merged.
  const std::vector<Expected> expected{{10, "100", "4026531840", false},
                                       {10, "200", "4026531840", false},
                                       {10, "100", "4026531840", false},
                                       {11, "100", "4026531840", false},
                                       {20, "300", "4026532999", true}};
  // Must be fatal, as the loop below indexes both vectors by the same position.
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].pid, expected[i].pid);
    EXPECT_EQ(records[i].socket_id, expected[i].socket_id);
    EXPECT_EQ(records[i].netns, expected[i].netns);
    EXPECT_EQ(static_cast<bool>(records[i].network_namespace), expected[i].elsewhere);
  }
  // The record says what lsof's would of the same socket and process.
  const PortInfo& first = records.front();
  EXPECT_EQ(first.port, 8080);
  EXPECT_EQ(first.protocol, "TCP");
  EXPECT_EQ(first.state, "LISTEN");
  EXPECT_EQ(first.local_address, "127.0.0.1:8080");
  // A listener has no peer, so the field stays empty instead of holding a blank address.
  EXPECT_EQ(first.remote_address, std::nullopt);
  EXPECT_EQ(first.process_name, "nginx");
  EXPECT_EQ(first.command, "/usr/sbin/nginx -g daemon");
  EXPECT_EQ(first.start_time, "1234");
  EXPECT_EQ(first.cookie, 77U);
  EXPECT_EQ(first.bytes_sent, 0U);
  // UDP: no counts, no cookie where the list gave none.
  EXPECT_EQ(records[1].cookie, std::nullopt);
  // An absent count must stay absent; a zero would claim that the socket had been measured.
  EXPECT_EQ(records[1].bytes_sent, std::nullopt);
  EXPECT_EQ(records[4].network_namespace->name, "web-1");
}

// A socket as a dump gives it: 127.0.0.1:port, TCP in state `state`.
ListedSocket listed(std::uint32_t inode, std::uint16_t port, std::uint8_t state,
                    std::uint32_t uid = 0) {
  ListedSocket socket;
  socket.identity.family = AF_INET;
  socket.identity.protocol = IPPROTO_TCP;
  socket.identity.local_address = {127, 0, 0, 1};
  socket.identity.local_port = port;
  // Derived from the inode so that a test can tell which socket a cookie came from: inode 100
  // gives 1100.
  socket.identity.cookie = inode + 1000;
  socket.state = state;
  socket.uid = uid;
  socket.inode = inode;
  socket.bytes_acked = 12;
  socket.bytes_received = 34;
  return socket;
}

// Mixes the two forms one listing can hold: raw sockets from a dump, and sockets already written
// as text. Both must end as the same kind of record.
TEST(JoinSocketOwnersTest, SocketsAsTheyCameAreWrittenForTheirRecordsAndTheRestKeptApart) {
  constexpr std::uint8_t kListen = 10;
  SocketListing listing;
  // Three different fates: inode 100 is held by nginx, 101 by nobody in the owners' list, and
  // inode 0 belongs to no descriptor at all.
  listing.listed = {listed(100, 8080, kListen), listed(101, 9090, kListen, 0),
                    listed(0, 7070, kListen)};  // no process holds inode 0
  // From /proc/net: already written, no cookie.
  listing.written = {datagram("300", "[::1]:53", 53)};
  const std::vector<SocketOwner> owners{owner(10, "nginx", {{3, 100}, {4, 300}})};
  // The fourth member hands over the raw sockets; the join writes out those that a descriptor
  // refers to.
  const auto records = join_socket_owners(owners, {{1, &listing.written, {}, &listing.listed}});
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].local_address, "127.0.0.1:8080");
  EXPECT_EQ(records[0].state, "LISTEN");
  EXPECT_EQ(records[0].socket_id, "100");
  EXPECT_EQ(records[0].cookie, 1100U);
  // What the peer has acknowledged is reported as sent, hence the 12 from bytes_acked.
  EXPECT_EQ(records[0].bytes_sent, 12U);
  EXPECT_EQ(records[0].bytes_received, 34U);
  EXPECT_EQ(records[1].local_address, "[::1]:53");
  EXPECT_EQ(records[1].cookie, std::nullopt);

  // What no record holds is what unlisted sockets are found among.
  const auto unheld = sockets_no_record_holds(listing, records);
  // Of the four sockets, 100 and 300 have records and the one with inode 0 is left out here too,
  // so 9090 alone remains.
  ASSERT_EQ(unheld.size(), 1U);
  EXPECT_EQ(unheld[0].local_address, "127.0.0.1:9090");
  // The owner's name comes from the socket's uid, here 0, since there is no process to ask.
  EXPECT_EQ(unheld[0].owner, "root");
}

TEST(JoinSocketOwnersTest, ALongCommandIsCutAsTheScanCutsIt) {
  const std::vector<KernelSocket> own{listener("100", "*:22", 22)};
  SocketOwner process = owner(1, "sshd", {{3, 100}});
  // Ten characters over the limit, so a cut is certain.
  process.command_line = std::string(kMaxCommandCharacters + 10, 'x');
  const auto records = join_socket_owners({process}, {{1, &own, {}}});
  ASSERT_EQ(records.size(), 1U);
  // The ellipsis takes the place of the last allowed character but is three bytes long in UTF-8.
  // The result therefore has exactly the limit in characters and two more than that in bytes,
  // which is what size() counts.
  EXPECT_EQ(records[0].command.size(), kMaxCommandCharacters - 1 + std::string("…").size());
  EXPECT_TRUE(records[0].command.ends_with("…"));
}

// Checks which clue wins when a namespace's processes offer several, and what remains when they
// offer none.
TEST(NameNamespaceTest, FromWhatRunsItsProcesses) {
  using Kind = NetworkNamespace::Kind;
  // Sets just the two fields that matter for naming; an empty pod means that the process belongs
  // to none.
  const auto member = [](std::optional<Supervisor> supervisor, std::string pod = {}) {
    SocketOwner process;
    process.supervisor = std::move(supervisor);
    process.pod = std::move(pod);
    return process;
  };
  const SocketOwner docker = member(Supervisor::of_container("docker", "3f2a9c1b7d4e"));
  const SocketOwner pod_member = member(Supervisor::of_container("kubernetes", "aaaabbbbcccc"),
                                        "6f1c2d3e-0000-4000-8000-1234567890ab");
  const SocketOwner service =
      member(Supervisor::of_unit(Supervisor::Kind::service, "sandboxed.service"));
  const SocketOwner session =
      member(Supervisor::of_unit(Supervisor::Kind::scope, "session-3.scope"));
  const SocketOwner bare = member(std::nullopt);
  // Names are looked up by the namespace's inode, so this entry applies to the case with 42 and
  // leaves those with 7 and 9 to their processes.
  const std::vector<NamedNamespace> named{{42, "twtest"}};
  // The key is the runtime together with the container's id, not the id alone.
  const ContainerNames names{{{"docker", "3f2a9c1b7d4e"}, "web-1"}};

  struct Case {
    std::string what;
    std::uint64_t netns;
    std::vector<const SocketOwner*> members;
    ContainerNames names;
    NetworkNamespace expected;
  };
  // Members that say nothing useful come first in several cases, so a name must be found beyond
  // the first process. A session scope does not name a namespace: next to a service the service
  // wins, and next to a bare process the result falls back to the inode number.
  const std::vector<Case> cases{
      {"a container, by the runtime's name",
       7,
       {&bare, &docker},
       names,
       {Kind::container, "web-1", "3f2a9c1b7d4e"}},
      {"a container the runtime did not name, by its id",
       7,
       {&docker},
       {},
       {Kind::container, "3f2a9c1b7d4e", "3f2a9c1b7d4e"}},
      {"a pod's containers share the pod's",
       7,
       {&pod_member, &docker},
       names,
       {Kind::pod, "6f1c2d3e-0000-4000-8000-1234567890ab", "6f1c2d3e-0000-4000-8000-1234567890ab"}},
      {"an ip netns name", 42, {&session}, {}, {Kind::named, "twtest", "twtest"}},
      {"a service with a network of its own",
       9,
       {&session, &service},
       {},
       {Kind::service, "sandboxed.service", "sandboxed.service"}},
      {"nothing known: the inode", 9, {&session, &bare}, {}, {Kind::other, "9", "9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(name_namespace(c.netns, c.members, named, c.names), c.expected);
  }
}

}  // namespace
}  // namespace tidewatch::testing
