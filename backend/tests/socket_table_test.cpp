// The kernel's socket list as Linux writes it, and how it is set beside the
// scan's records. Lines are as /proc/net shows them on a little-endian machine.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "platform/linux/proc_net.hpp"
#include "port_scanner/kernel_figures.hpp"
#include "port_scanner/unlisted_sockets.hpp"

namespace tidewatch {
namespace {

// Feeds hand-written kernel socket lines and records through three stages: parsing a line, finding
// the sockets that no record names, and copying traffic figures into records. Small builders make
// the inputs and the expected values, so each case spells out only what differs from their
// defaults. The later tests skip the parser and build kernel sockets directly, matching them to
// records by id or by endpoints. No real socket or process is involved, and the last test fixes
// the exact JSON text for unlisted sockets.
struct ProcNetCase {
  const char* name;
  // Given separately because the line itself does not name its protocol.
  std::string_view protocol;
  std::string line;
  std::optional<KernelSocket> expected;  // nothing: the line is skipped
};

// The fields after the state that every case shares: queues, timers, uid,
// timeout, inode.
std::string line(std::string_view local, std::string_view remote, std::string_view state,
                 std::string_view uid = "0", std::string_view inode = "4242") {
  // The default inode 4242 is repeated as the expected id in socket(), so the two must change
  // together.
  return "   3: " + std::string(local) + " " + std::string(remote) + " " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000   " + std::string(uid) + "        0 " +
         std::string(inode) + " 1 00000000c9ab1309 100 0 0 10 0";
}

// `port` is passed apart from `local` because the two can differ: for a connection the expected
// port is the far end's.
KernelSocket socket(std::uint16_t port, std::string protocol, std::string state, std::string local,
                    std::optional<std::string> remote, std::string family = "IPv4",
                    std::uint32_t uid = 0) {
  // Filled by position, so the order must follow KernelSocket's fields. The last one, the owner's
  // name, is expected empty: parsing yields the uid only.
  return {port,
          std::move(protocol),
          std::move(state),
          std::move(local),
          std::move(remote),
          family,
          "4242",
          uid,
          ""};
}

// As the remote address this means no far end, which the expected values write as an empty
// optional.
constexpr std::string_view kAny6 = "00000000000000000000000000000000:0000";

class ProcNetLineTest : public ::testing::TestWithParam<ProcNetCase> {};

TEST_P(ProcNetLineTest, ReadsAddressesInLsofsForm) {
  const ProcNetCase& c = GetParam();
  EXPECT_EQ(parse_proc_net_line(c.line, c.protocol), c.expected) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ProcNetLineTest,
    ::testing::Values(
        ProcNetCase{"ipv4_listener", "TCP", line("0100007F:1F90", "00000000:0000", "0A", "101"),
                    socket(8080, "TCP", "LISTEN", "127.0.0.1:8080", {}, "IPv4", 101)},
        ProcNetCase{"ipv4_any_address_is_a_star", "TCP",
                    line("00000000:0050", "00000000:0000", "0A"),
                    socket(80, "TCP", "LISTEN", "*:80", {})},
        ProcNetCase{"connection_takes_the_far_port", "TCP",
                    line("0100007F:D320", "0100007F:18EB", "01"),
                    socket(6379, "TCP", "ESTABLISHED", "127.0.0.1:54048", "127.0.0.1:6379")},
        ProcNetCase{"ipv6_any_address", "TCP",
                    line("00000000000000000000000000000000:D139", kAny6, "0A"),
                    socket(53561, "TCP", "LISTEN", "*:53561", {}, "IPv6")},
        ProcNetCase{"ipv6_loopback_in_brackets", "TCP",
                    line("00000000000000000000000001000000:B3F7", kAny6, "0A"),
                    socket(46071, "TCP", "LISTEN", "[::1]:46071", {}, "IPv6")},
        ProcNetCase{
            "ipv6_global_address_compressed", "TCP",
            line("B80D0120000000000000000001000000:A000", "B80D0120000000000000000002000000:01BB",
                 "08"),
            socket(443, "TCP", "CLOSE_WAIT", "[2001:db8::1]:40960", "[2001:db8::2]:443", "IPv6")},
        ProcNetCase{
            "ipv4_mapped_written_as_ipv4", "TCP",
            line("0000000000000000FFFF00000100007F:D139", "0000000000000000FFFF00000100007F:D1C2",
                 "01"),
            socket(53698, "TCP", "ESTABLISHED", "127.0.0.1:53561", "127.0.0.1:53698", "IPv6")},
        ProcNetCase{"syn_recv_of_a_request_socket", "TCP",
                    line("0100007F:1F90", "0100007F:D320", "0C"),
                    socket(54048, "TCP", "SYN_RECV", "127.0.0.1:8080", "127.0.0.1:54048")},
        ProcNetCase{"unknown_state_number", "TCP", line("0100007F:1F90", "00000000:0000", "2A"),
                    socket(8080, "TCP", "UNKNOWN", "127.0.0.1:8080", {})},
        ProcNetCase{"udp_has_no_state", "UDP",
                    line("00000000000000000000000000000000:CFB8", kAny6, "07"),
                    socket(53176, "UDP", "UNKNOWN", "*:53176", {}, "IPv6")},
        ProcNetCase{"udp_connected", "UDP", line("0100007F:8593", "3500007F:0035", "01"),
                    socket(53, "UDP", "UNKNOWN", "127.0.0.1:34195", "127.0.0.53:53")},
        ProcNetCase{"held_by_no_process", "TCP",
                    line("0100007F:1F90", "0100007F:D320", "06", "0", "0"), std::nullopt},
        ProcNetCase{"unbound", "UDP", line("00000000:0000", "00000000:0000", "07"), std::nullopt},
        ProcNetCase{"heading", "TCP",
                    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"
                    "   uid  timeout inode",
                    std::nullopt},
        ProcNetCase{"cut_short", "TCP", "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000",
                    std::nullopt},
        ProcNetCase{"not_hex", "TCP", line("0100007G:1F90", "00000000:0000", "0A"), std::nullopt},
        ProcNetCase{"families_differ", "TCP", line("0100007F:1F90", kAny6, "0A"), std::nullopt},
        ProcNetCase{"port_too_long", "TCP", line("0100007F:11F90", "00000000:0000", "0A"),
                    std::nullopt},
        ProcNetCase{"uid_not_a_number", "TCP", line("0100007F:1F90", "00000000:0000", "0A", "-1"),
                    std::nullopt},
        ProcNetCase{"empty", "TCP", "", std::nullopt}),
    [](const ::testing::TestParamInfo<ProcNetCase>& info) { return std::string(info.param.name); });

// The port field stays 80 even when `local` says "*:81"; the tests tell sockets apart by id and
// endpoints. The owner's name follows from the uid: "root" for 0, "user" for any other.
KernelSocket kernel(std::string id, std::string local, std::string family = "IPv4",
                    std::uint32_t uid = 0) {
  return {80,
          "TCP",
          "LISTEN",
          std::move(local),
          {},
          std::move(family),
          std::move(id),
          uid,
          uid == 0 ? "root" : "user"};
}

// Stands for a viewer who is not root; the reason test also uses it as a socket's owner.
constexpr std::uint32_t kOrdinaryUser = 1000;

// Filled by position like the kernel entries, so a field added in the middle of PortInfo has to be
// added here too. `id` is the listing's name for the socket and need not look like an inode.
PortInfo record(std::string id, std::string local) {
  return {80,     "TCP",        1, "nginx", "nginx", "LISTEN", std::nullopt, std::move(local), {},
          "IPv4", std::move(id)};
}

TEST(UnlistedSocketsTest, KeepsOnlySocketsThatLastedAndThatNoRecordNames) {
  const std::vector<KernelSocket> before{kernel("1", "*:80"), kernel("2", "*:81"),
                                         kernel("3", "*:82"), kernel("4", "*:80", "IPv6"),
                                         kernel("5", "*:84")};
  const std::vector<KernelSocket> after{kernel("1", "*:80"), kernel("2", "*:81"),
                                        kernel("3", "*:82"), kernel("4", "*:80", "IPv6"),
                                        kernel("6", "*:85")};
  // 1 by its id; 3 by its endpoints, whatever its id in the listing; 4 has
  // the endpoints of record 1 in another family; 5 closed and 6 opened while
  // the scan ran.
  const std::vector<PortInfo> records{record("1", "*:80"), record("0xffff3", "*:82")};
  // Socket 2 is the plain case: present before and after, with neither its id nor "*:81" in a
  // record.
  const auto unlisted = find_unlisted_sockets(before, after, records, kOrdinaryUser);
  // The result keeps the order of the kernel's list. Fields left out take their defaults; the JSON
  // test below shows that the default reason is other_user, which fits an ordinary viewer and
  // root's sockets.
  EXPECT_EQ(unlisted, (std::vector<UnlistedSocket>{
                          {80, "TCP", "LISTEN", "*:81", {}, "IPv4", "root"},
                          {80, "TCP", "LISTEN", "*:80", {}, "IPv6", "root"},
                      }));
}

// The received count is one more than the sent count, so swapping the two figures would fail the
// test.
KernelSocket counted(std::string id, std::uint64_t cookie, std::uint64_t sent,
                     std::string protocol = "TCP") {
  KernelSocket socket = kernel(std::move(id), "*:80");
  socket.protocol = std::move(protocol);
  socket.identity = SocketIdentity{.cookie = cookie};
  socket.bytes_sent = sent;
  socket.bytes_received = sent + 1;
  return socket;
}

// Ids are matched within one protocol: record 3 is TCP and inode 3 appears only as UDP, so it gets
// nothing.
TEST(KernelFiguresTest, RecordsTakeTheLaterListsFiguresByTheirSocketsId) {
  // 1 in both lists; 2 closed while lsof ran; 3 the same inode in another
  // protocol's list; 4 listed by no list; 5 and 6 share one address
  // (SO_REUSEPORT) and are told apart by their ids only.
  const std::vector<KernelSocket> before{counted("1", 11, 100), counted("2", 22, 200),
                                         counted("5", 55, 0), counted("6", 66, 0)};
  const std::vector<KernelSocket> after{counted("1", 11, 150), counted("3", 33, 300, "UDP"),
                                        counted("5", 55, 5), counted("6", 66, 6)};
  std::vector<PortInfo> records{record("1", "*:80"), record("2", "*:80"), record("3", "*:80"),
                                record("4", "*:80"), record("5", "*:80"), record("6", "*:80"),
                                record("1", "*:80")};
  add_kernel_figures(records, before, after);
  // Gathers the three copied fields into one value, so a single comparison covers them and prints
  // them together.
  const auto figures = [](const PortInfo& record) {
    return std::tuple(record.bytes_sent, record.bytes_received, record.cookie);
  };
  using Figures = std::tuple<std::optional<std::uint64_t>, std::optional<std::uint64_t>,
                             std::optional<std::uint64_t>>;
  // Record 1 takes 150 from the later list, not 100 from the earlier, and 151 is its received
  // count. Record 2 falls back to the earlier list's 200. An empty entry means the fields stay
  // unset, which is not the same as zero.
  const std::vector<Figures> expected{
      {150, 151, 11}, {200, 201, 22}, {}, {}, {5, 6, 55},
      {6, 7, 66},     {150, 151, 11},  // a socket two processes hold: both records
  };
  // Stops before the loop can index past the shorter list.
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(figures(records[i]), expected[i]) << "record " << i;
  }
}

// Only an ordinary user looking at another user's socket can do better by
// running as administrator; anything else unlisted is out of sight anyway.
TEST(UnlistedSocketsTest, ReasonDependsOnWhoLooksAndWhoseSocketItIs) {
  struct Case {
    std::uint32_t viewer;
    std::uint32_t owner;
    UnlistedReason reason;
  };
  // The rows cover an ordinary viewer with root's, a stranger's and its own socket, then root with
  // its own and another's. Root never gets other_user, even when the owner differs.
  for (const Case& c : {Case{kOrdinaryUser, 0, UnlistedReason::other_user},
                        Case{kOrdinaryUser, 1001, UnlistedReason::other_user},
                        Case{kOrdinaryUser, kOrdinaryUser, UnlistedReason::out_of_sight},
                        Case{0, 0, UnlistedReason::out_of_sight},
                        Case{0, kOrdinaryUser, UnlistedReason::out_of_sight}}) {
    // The same list serves as before and after, so the socket counts as having lasted, and with no
    // records nothing can name it.
    const std::vector<KernelSocket> sockets{kernel("7", "*:80", "IPv4", c.owner)};
    const auto unlisted = find_unlisted_sockets(sockets, sockets, {}, c.viewer);
    // Guards the access to the first element below.
    ASSERT_EQ(unlisted.size(), 1U);
    EXPECT_EQ(unlisted[0].reason, c.reason) << "viewer " << c.viewer << ", owner " << c.owner;
  }
}

// The output is compared as text, so key order and spacing are part of what is checked. The first
// entry leaves out reason and namespace and shows their defaults, other_user and null; its quote
// mark must come out escaped. The second has an owner of one byte, \xff, which is not valid UTF-8
// and must become the replacement character, bytes ef bf bd.
TEST(UnlistedSocketsTest, JsonHasNullForNoFarEnd) {
  // An empty list must still give a valid JSON array, not null or empty text.
  EXPECT_EQ(to_json(std::vector<UnlistedSocket>{}), "[]");
  EXPECT_EQ(
      to_json(std::vector<UnlistedSocket>{{65535, "TCP", "LISTEN", "*:65535", {}, "IPv4", "r\"oot"},
                                          {53, "UDP", "UNKNOWN", "[::1]:1", "[::1]:53", "IPv6",
                                           "\xff", UnlistedReason::out_of_sight, "4026531840"}}),
      R"([{"port":65535,"protocol":"TCP","state":"LISTEN","local_address":"*:65535",)"
      R"("remote_address":null,"family":"IPv4","owner":"r\"oot","reason":"other_user","netns":null},)"
      R"({"port":53,"protocol":"UDP","state":"UNKNOWN","local_address":"[::1]:1",)"
      "\"remote_address\":\"[::1]:53\",\"family\":\"IPv6\",\"owner\":\"\xef\xbf\xbd\","
      R"("reason":"out_of_sight","netns":"4026531840"}])");
}

}  // namespace
}  // namespace tidewatch
