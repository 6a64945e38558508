// sock_diag datagrams as the kernel sends them, read as data: sockets of
// both families and protocols, with and without tcp_info, the ends of an
// answer, and datagrams that are cut or malformed.
#include "platform/linux/sock_diag.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidewatch {
namespace {

using Bytes = std::vector<std::byte>;

// Copies the value's object representation, padding bytes included, so T has to be trivially
// copyable. memcpy is used because the end of the buffer need not be aligned for T, for example
// after an attribute of 5 bytes.
template <class T>
void append(Bytes& bytes, const T& value) {
  // Taken before the resize, which moves the end and may move the whole buffer.
  const std::size_t offset = bytes.size();
  bytes.resize(offset + sizeof value);
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Rounds the length up to the next multiple of four with zero bytes, so 93 becomes 96 and 96 stays
// as it is. Netlink expects the next message or attribute to start on such a boundary.
void pad(Bytes& bytes) { bytes.resize(NLMSG_ALIGN(bytes.size())); }

// Puts a netlink header in front of the payload. The length written there counts the header but no
// padding behind the message, so a payload of 4 bytes gives 20. Whoever puts another message after
// this one has to pad first, as joined() does.
Bytes message(std::uint16_t type, const Bytes& payload) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = 1;
  Bytes bytes;
  append(bytes, header);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// The same scheme one level down: a header of 4 bytes, then the payload, with nla_len covering
// both but no padding. One byte of payload gives a length of 5. The length field has 16 bits, so
// payload and header together must stay below 65,536 bytes.
Bytes attribute(std::uint16_t type, const Bytes& payload) {
  nlattr header{};
  header.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + payload.size());
  header.nla_type = type;
  Bytes bytes;
  append(bytes, header);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// tcp_info with the two counters set, cut to `size` bytes as an older kernel sends it.
Bytes tcp_info_attribute(std::uint64_t acked, std::uint64_t received,
                         std::size_t size = sizeof(tcp_info)) {
  // Everything but the state and the two counters stays zero.
  tcp_info info{};
  info.tcpi_state = 1;
  info.tcpi_bytes_acked = acked;
  info.tcpi_bytes_received = received;
  Bytes payload;
  append(payload, info);
  // The cut comes before attribute() works out the length, so the header agrees with the shortened
  // payload. The result is a well-formed attribute that holds less, not a damaged one.
  payload.resize(size);
  return attribute(INET_DIAG_INFO, payload);
}

// The four address bytes come first, in network order, and the other twelve stay zero, which is
// how inet_diag lays out an IPv4 address in its 16-byte field. The result of inet_pton is not
// looked at, so a misspelt address would come out as all zeros.
std::array<std::uint8_t, 16> ipv4(const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  inet_pton(AF_INET, text, bytes.data());
  return bytes;
}

std::array<std::uint8_t, 16> ipv6(const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  inet_pton(AF_INET6, text, bytes.data());
  return bytes;
}

// A socket in host byte order, from which both the message bytes (diag_message) and the expected
// result (expected_socket) are made, so the two cannot drift apart. The defaults describe an IPv4
// listener; a case names just the fields that differ, in the order they are declared here, as
// designated initializers require.
struct Diag {
  int family = AF_INET;
  std::uint8_t state = 10;  // LISTEN
  std::array<std::uint8_t, 16> local{};
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 16> remote{};
  std::uint16_t remote_port = 0;
  // The halves differ (1 above, 2 below), so a parser that swapped the two 32-bit words would give
  // a different cookie.
  std::uint64_t cookie = 0x0000000100000002;
  std::uint32_t uid = 1000;
  std::uint32_t inode = 4242;
  // Whole attributes with their headers but without padding, which diag_message adds. They are
  // copied as they are, so a case can put malformed bytes here as well.
  std::vector<Bytes> attributes{};
};

// One SOCK_DIAG_BY_FAMILY message, its attributes each padded but the last.
Bytes diag_message(const Diag& diag, std::uint16_t type = SOCK_DIAG_BY_FAMILY) {
  // Fields not set below stay zero. The interface is one of them, which is why expected_socket has
  // 0 for it.
  inet_diag_msg body{};
  body.idiag_family = static_cast<std::uint8_t>(diag.family);
  body.idiag_state = diag.state;
  // Ports travel in network order, unlike uid, inode and the cookie words, which are in the
  // machine's own order. Port 8080 is sent as the bytes 1F 90.
  body.id.idiag_sport = htons(diag.local_port);
  body.id.idiag_dport = htons(diag.remote_port);
  std::memcpy(body.id.idiag_src, diag.local.data(), 16);
  std::memcpy(body.id.idiag_dst, diag.remote.data(), 16);
  // The kernel gives the cookie as two 32-bit words, the lower one first: 0xFFFFFFFF00000001
  // becomes 1 and then 0xFFFFFFFF.
  body.id.idiag_cookie[0] = static_cast<std::uint32_t>(diag.cookie);
  body.id.idiag_cookie[1] = static_cast<std::uint32_t>(diag.cookie >> 32);
  body.idiag_uid = diag.uid;
  body.idiag_inode = diag.inode;
  Bytes payload;
  append(payload, body);
  for (std::size_t i = 0; i < diag.attributes.size(); ++i) {
    // The first attribute needs no padding because the 72-byte inet_diag_msg already ends on a
    // multiple of four. After an attribute of 5 bytes the next one starts 8 bytes further on.
    // Nothing is added after the last, so the message may end at an odd length.
    if (i > 0) pad(payload);
    payload.insert(payload.end(), diag.attributes[i].begin(), diag.attributes[i].end());
  }
  return message(type, payload);
}

// A lone int in host order, used for both NLMSG_ERROR and NLMSG_DONE. The kernel gives errors as
// negative errno values, so callers pass -EPERM and the like, and 0 for success.
Bytes error_payload(int error) {
  Bytes payload;
  append(payload, error);
  return payload;
}

// Padding goes in front of each message instead of behind it, so every message starts on a
// multiple of four while the last one ends exactly where its length says. For the first message
// the buffer is empty and pad() adds nothing.
Bytes joined(std::initializer_list<Bytes> messages) {
  Bytes bytes;
  for (const Bytes& one : messages) {
    pad(bytes);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

// Parses from a heap block of exactly the datagram's size, so that a read
// past its end is one AddressSanitizer sees.
std::optional<DiagDatagram> parse(const Bytes& bytes, int protocol = IPPROTO_TCP) {
  // The copy is freed when this function returns, so the result has to hold its own data and not
  // point into the datagram. The protocol is handed in separately because inet_diag_msg has no
  // field for it.
  const auto exact = std::make_unique<std::byte[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), exact.get());
  return parse_diag_datagram(std::span<const std::byte>(exact.get(), bytes.size()), protocol);
}

// What the parser should make of the message built from the same Diag. The counters are passed on
// their own because they sit in the attribute bytes, and a case may expect fewer of them than were
// written, for instance when tcp_info is cut.
DiagSocket expected_socket(const Diag& diag, int protocol, std::optional<std::uint64_t> acked,
                           std::optional<std::uint64_t> received) {
  return DiagSocket{
      .identity = {.family = diag.family,
                   .protocol = protocol,
                   .local_address = diag.local,
                   .remote_address = diag.remote,
                   .local_port = diag.local_port,
                   .remote_port = diag.remote_port,
                   .interface = 0,
                   .cookie = diag.cookie},
      .state = diag.state,
      .uid = diag.uid,
      .inode = diag.inode,
      .bytes_acked = acked,
      .bytes_received = received,
  };
}

// The far address and port stay zero, as for a listener that has no peer.
const Diag kListener4{.local = ipv4("127.0.0.1"), .local_port = 8080};
// The upper word of the cookie is all ones and the lower is 1, so losing, swapping or wrongly
// extending a word while joining them changes the number.
const Diag kConnection4{.state = 1,
                        .local = ipv4("10.0.0.2"),
                        .local_port = 51200,
                        .remote = ipv4("10.0.0.9"),
                        .remote_port = 443,
                        .cookie = 0xFFFFFFFF00000001};
// Addresses that use both ends of the 16 bytes, so a parser that copied just the four bytes of an
// IPv4 address would be caught.
const Diag kConnection6{.family = AF_INET6,
                        .state = 1,
                        .local = ipv6("2001:db8::1"),
                        .local_port = 40960,
                        .remote = ipv6("2001:db8::2"),
                        .remote_port = 22};

// An empty `expected` is not the same as a DiagDatagram without sockets: the first says the bytes
// were rejected, the second that they were read and held no socket. The name becomes part of the
// test's name, so it must be unique and made of letters, digits and underscores.
struct DatagramCase {
  const char* name;
  Bytes bytes;
  int protocol;
  std::optional<DiagDatagram> expected;  // nothing: rejected
};

// Carries nothing but the parameter. Its cases are registered under the prefix Datagrams/, so the
// plain TEST cases further down that use the same suite name stay separate from them and do not
// use this fixture.
class DiagDatagramTest : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(DiagDatagramTest, ReadsWhatTheKernelSaysAndRejectsWhatItCannotHaveSaid) {
  const DatagramCase& c = GetParam();
  // Compares the whole optional: the sockets in their order, how the datagram ended and the error
  // number.
  EXPECT_EQ(parse(c.bytes, c.protocol), c.expected);
}

// Takes the Diag by value, so the shared constants are not changed. The attributes replace any the
// Diag already had.
Diag with(Diag diag, std::vector<Bytes> attributes) {
  diag.attributes = std::move(attributes);
  return diag;
}

// The default, DiagEnd::more, stands for a datagram without an end marker, after which the dump
// goes on. The error is a positive errno, so -EPERM on the wire is expected here as EPERM.
DiagDatagram sockets(std::vector<DiagSocket> found, DiagEnd end = DiagEnd::more, int error = 0) {
  return DiagDatagram{std::move(found), end, error};
}

// An attribute whose payload the parser must skip: a nested one, as newer
// kernels add, with a length that is not a multiple of four.
Bytes odd_attribute() { return attribute(INET_DIAG_SHUTDOWN, Bytes(1, std::byte{3})); }

// The cut tcp_info cases sit on the edges. Seven bytes past the offset of bytes_acked leaves that
// counter one byte short, so neither is reported; ending at the offset of bytes_received leaves
// the first whole, so 5 is reported and the second stays empty. A missing counter is no error.
// Among the rejected, an attribute of 4 bytes claims a length of 2, less than its header, and
// another claims 200, more than is there. The smallest int is refused as an errno because negating
// it would overflow.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, DiagDatagramTest,
    ::testing::Values(
        DatagramCase{"ipv4_tcp_connection_with_tcp_info",
                     diag_message(with(kConnection4, {tcp_info_attribute(1048576, 42)})),
                     IPPROTO_TCP,
                     sockets({expected_socket(kConnection4, IPPROTO_TCP, 1048576, 42)})},
        DatagramCase{"ipv6_tcp_connection_with_tcp_info_after_other_attributes",
                     diag_message(with(kConnection6, {odd_attribute(), tcp_info_attribute(7, 9)})),
                     IPPROTO_TCP, sockets({expected_socket(kConnection6, IPPROTO_TCP, 7, 9)})},
        DatagramCase{"both_families_in_the_answer_to_the_older_tcp_request",
                     joined({diag_message(with(kConnection6, {tcp_info_attribute(7, 9)}),
                                          TCPDIAG_GETSOCK),
                             diag_message(kListener4, TCPDIAG_GETSOCK)}),
                     IPPROTO_TCP,
                     sockets({expected_socket(kConnection6, IPPROTO_TCP, 7, 9),
                              expected_socket(kListener4, IPPROTO_TCP, {}, {})})},
        DatagramCase{"tcp_without_tcp_info", diag_message(kListener4), IPPROTO_TCP,
                     sockets({expected_socket(kListener4, IPPROTO_TCP, {}, {})})},
        DatagramCase{"udp_ipv4", diag_message(with(kListener4, {odd_attribute()})), IPPROTO_UDP,
                     sockets({expected_socket(kListener4, IPPROTO_UDP, {}, {})})},
        DatagramCase{"udp_ipv6_connected", diag_message(kConnection6), IPPROTO_UDP,
                     sockets({expected_socket(kConnection6, IPPROTO_UDP, {}, {})})},
        DatagramCase{"tcp_info_of_an_old_kernel_without_the_counters",
                     diag_message(with(kConnection4, {tcp_info_attribute(
                                                         5, 6, offsetof(tcp_info, tcpi_bytes_acked) +
                                                                   7)})),
                     IPPROTO_TCP, sockets({expected_socket(kConnection4, IPPROTO_TCP, {}, {})})},
        DatagramCase{"tcp_info_that_ends_between_the_counters",
                     diag_message(with(kConnection4,
                                       {tcp_info_attribute(
                                           5, 6, offsetof(tcp_info, tcpi_bytes_received))})),
                     IPPROTO_TCP, sockets({expected_socket(kConnection4, IPPROTO_TCP, 5, {})})},
        DatagramCase{"several_sockets_and_the_end",
                     joined({diag_message(kListener4), diag_message(kConnection6),
                             message(NLMSG_DONE, error_payload(0))}),
                     IPPROTO_TCP,
                     sockets({expected_socket(kListener4, IPPROTO_TCP, {}, {}),
                              expected_socket(kConnection6, IPPROTO_TCP, {}, {})},
                             DiagEnd::done)},
        DatagramCase{"the_end_stops_reading", joined({message(NLMSG_DONE, {}), Bytes(3)}),
                     IPPROTO_TCP, sockets({}, DiagEnd::done)},
        DatagramCase{"noop_is_skipped",
                     joined({message(NLMSG_NOOP, {}), diag_message(kListener4)}), IPPROTO_TCP,
                     sockets({expected_socket(kListener4, IPPROTO_TCP, {}, {})})},
        DatagramCase{"dump_cut_short_by_an_error", message(NLMSG_DONE, error_payload(-EINTR)),
                     IPPROTO_TCP, sockets({}, DiagEnd::refused, EINTR)},
        DatagramCase{"refusal", message(NLMSG_ERROR, error_payload(-EPERM)), IPPROTO_TCP,
                     sockets({}, DiagEnd::refused, EPERM)},
        DatagramCase{"acknowledgement", message(NLMSG_ERROR, error_payload(0)), IPPROTO_TCP,
                     sockets({}, DiagEnd::done)},
        DatagramCase{"empty_datagram", Bytes{}, IPPROTO_TCP, sockets({})},
        // Rejected:
        DatagramCase{"shorter_than_a_header", Bytes(NLMSG_HDRLEN - 1), IPPROTO_TCP, {}},
        DatagramCase{"length_past_the_end",
                     [] {
                       // The message is 88 bytes long, 16 of header and 72 of socket, and its
                       // length field says so.
                       Bytes bytes = diag_message(kListener4);
                       // Takes away the last byte without touching the length field, so 87 bytes
                       // are left of the 88 announced.
                       bytes.resize(bytes.size() - 1);
                       return bytes;
                     }(),
                     IPPROTO_TCP,
                     {}},
        DatagramCase{"length_shorter_than_a_header",
                     [] {
                       Bytes bytes = message(NLMSG_NOOP, Bytes(8));
                       // Byte 0 is the low byte of nlmsg_len on a little-endian machine, so the
                       // length goes from 24 to 8, less than the 16 bytes of the header itself. A
                       // reader that stepped on by 8 would take the middle of this header for the
                       // next message.
                       bytes[0] = std::byte{8};
                       return bytes;
                     }(),
                     IPPROTO_TCP,
                     {}},
        DatagramCase{"socket_message_shorter_than_a_socket",
                     message(SOCK_DIAG_BY_FAMILY, Bytes(sizeof(inet_diag_msg) - 1)), IPPROTO_TCP,
                     {}},
        DatagramCase{"socket_of_another_family",
                     diag_message(Diag{.family = AF_UNIX, .local_port = 80}), IPPROTO_TCP, {}},
        DatagramCase{"attribute_shorter_than_its_header",
                     diag_message(with(kListener4, {Bytes(3)})), IPPROTO_TCP, {}},
        DatagramCase{"attribute_length_below_its_header",
                     diag_message(with(kListener4, {Bytes{std::byte{2}, {}, {}, {}}})),
                     IPPROTO_TCP, {}},
        DatagramCase{"attribute_length_past_the_message",
                     diag_message(with(kListener4, {Bytes{std::byte{200}, {}, std::byte{2}, {}}})),
                     IPPROTO_TCP, {}},
        DatagramCase{"error_without_its_number", message(NLMSG_ERROR, Bytes(2)), IPPROTO_TCP, {}},
        DatagramCase{"error_with_a_positive_number", message(NLMSG_ERROR, error_payload(1)),
                     IPPROTO_TCP, {}},
        DatagramCase{"end_with_a_number_that_is_no_errno",
                     message(NLMSG_DONE, error_payload(std::numeric_limits<int>::min())),
                     IPPROTO_TCP, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Datagrams captured from Linux 6.18 (x86-64), whose tcp_info is longer
// than this build's: a loopback client after sending 1,000 bytes and
// receiving 10, then a UDP socket bound to [::1]:47915.
Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  // Stops before a lone last digit, so two digits are there for each byte read.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // std::stoi takes a std::string, hence the copy of the two digits. It throws on text that is
    // not hexadecimal, and since the captures are built during static initialization, that would
    // end the program before any test ran.
    bytes.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The adjacent literals are one string by the time from_hex sees it, so the line breaks carry no
// meaning. Netlink fields are in the sender's byte order, so the bytes can be read as they stand
// on a little-endian machine only.
const Bytes kCapturedTcpClient = from_hex(
    "9801000014000200010000000e69000002010000bb29bb277f0000010000000000000000000000007f000001000000"
    "00"
    "00000000000000000000000003000000000000000000000000000000000000000000000074f1000005000800000000"
    "00"
    "08000f00000000000c001500010000000000000006001600520000001c010200010000000007aa01e01c0300409c00"
    "00"
    "008a0000180200000000000000000000000000000000000000000000cc00000000000000cc000000cc000000ffff00"
    "00"
    "d7ff0000160000000c000000ffffff7f0b000000cbff00000300000000000000d7ff0000000000004b1acf13090000"
    "00"
    "ffffffffffffffffe9030000000000000a000000000000000400000003000000000000000a00000001000000010000"
    "00"
    "004092d2000000000000000000000000000000000000000000000000000000000200000000000000e8030000000000"
    "00"
    "0000000000000000000000000000000000000000001401000000010000000000000000000000000000000000000000"
    "00"
    "000000000000000000000000000000000000000000000000");

// Captured from a UDP socket, so it has to be parsed with IPPROTO_UDP; the bytes would not show a
// wrong choice.
const Bytes kCapturedUdp6 = from_hex(
    "8400000014000200010000000f6900000a070000bb2b00000000000000000000000000000000000100000000000000"
    "00"
    "0000000000000000000000000110000000000000000000000000000000000000000000007af1000005000800000000"
    "00"
    "05000b000100000008000f00000000000c00150001000000000000000600160010000000");

TEST(DiagDatagramTest, ReadsCapturedDatagrams) {
  const auto tcp = parse(kCapturedTcpClient, IPPROTO_TCP);
  // Stops the test here if the bytes were rejected, since the next statement dereferences the
  // optional.
  ASSERT_TRUE(tcp.has_value());
  // The capture has one socket and no end marker, hence the default DiagEnd::more. It also shows
  // that a tcp_info longer than this build's structure is read for the fields both have, instead
  // of being refused for its size.
  EXPECT_EQ(*tcp, sockets({DiagSocket{
                      .identity = {.family = AF_INET,
                                   .protocol = IPPROTO_TCP,
                                   .local_address = ipv4("127.0.0.1"),
                                   .remote_address = ipv4("127.0.0.1"),
                                   .local_port = 47913,
                                   .remote_port = 47911,
                                   .interface = 0,
                                   .cookie = 3},
                      .state = 1,
                      .uid = 0,
                      .inode = 61812,
                      // The SYN counts as one acknowledged byte.
                      .bytes_acked = 1001,
                      .bytes_received = 10,
                  }}));
  const auto udp = parse(kCapturedUdp6, IPPROTO_UDP);
  ASSERT_TRUE(udp.has_value());
  // State 7 is the number for a closed TCP socket, which the kernel also reports for a UDP socket
  // that is not connected. The far end is all zeros, and both counters are empty, not zero,
  // because UDP has no tcp_info.
  EXPECT_EQ(*udp, sockets({DiagSocket{
                      .identity = {.family = AF_INET6,
                                   .protocol = IPPROTO_UDP,
                                   .local_address = ipv6("::1"),
                                   .remote_address = {},
                                   .local_port = 47915,
                                   .remote_port = 0,
                                   .interface = 0,
                                   .cookie = 0x1001},
                      .state = 7,
                      .uid = 0,
                      .inode = 61818,
                      .bytes_acked = {},
                      .bytes_received = {},
                  }}));
}

// Cuts a datagram of three messages at each length short of the whole. A cut may be rejected; if
// it is read, it must fall where a message ends, and the sockets must number exactly the messages
// before it.
TEST(DiagDatagramTest, EveryCutOfADatagramIsRejectedOrReadsOnlyWholeMessages) {
  const Bytes first = diag_message(with(kConnection4, {tcp_info_attribute(1, 2)}));
  // Ends in an attribute of 5 bytes, so the message has 93 bytes and 3 of padding follow it. That
  // gives the test cuts that fall inside padding.
  const Bytes second = diag_message(with(kConnection6, {odd_attribute()}));
  const Bytes whole = joined({first, second, message(NLMSG_DONE, error_payload(0))});
  // Where a message ends, so that a cut there (or in its padding) leaves
  // whole messages only.
  const std::vector<std::size_t> ends{0, first.size(), NLMSG_ALIGN(first.size()) + second.size()};
  // Stops one byte short of the whole datagram, so NLMSG_DONE is incomplete at every size tried
  // and a datagram that is read must report DiagEnd::more.
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const auto parsed = parse(Bytes(whole.begin(), whole.begin() + static_cast<long>(size)));
    if (!parsed) continue;
    // With a message that ends at 93 past an aligned start, cuts at 93, 94, 95 and 96 are all
    // accepted, as they differ in padding alone. Size 0 matches the first entry, the empty
    // datagram.
    const auto end = std::find_if(ends.begin(), ends.end(), [size](std::size_t end) {
      return size >= end && size <= NLMSG_ALIGN(end);
    });
    // Has to stop the test, because the next line counts from this iterator.
    ASSERT_NE(end, ends.end()) << "a cut at " << size << " read";
    // The index in `ends` is the number of whole messages before the cut: 0, 1 or 2.
    EXPECT_EQ(parsed->sockets.size(), static_cast<std::size_t>(end - ends.begin())) << size;
    EXPECT_EQ(parsed->end, DiagEnd::more) << size;
  }
}

TEST(DiagRequestTest, DumpAsksForEveryHeldStateAndTcpInfoForTcpOnly) {
  for (const int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
    const Bytes bytes = dump_request(AF_INET6, protocol, 7);
    // Checked first and fatally, so that the two copies below stay inside the buffer.
    ASSERT_EQ(bytes.size(), NLMSG_HDRLEN + sizeof(inet_diag_req_v2));
    nlmsghdr header{};
    // Copied out because a byte vector is not an nlmsghdr to be read in place.
    std::memcpy(&header, bytes.data(), sizeof header);
    inet_diag_req_v2 body{};
    std::memcpy(&body, bytes.data() + NLMSG_HDRLEN, sizeof body);
    EXPECT_EQ(header.nlmsg_len, bytes.size());
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(header.nlmsg_seq, 7U);
    EXPECT_EQ(body.sdiag_family, AF_INET6);
    EXPECT_EQ(body.sdiag_protocol, protocol);
    // Extensions are numbered from one and asked for by bit, so INET_DIAG_INFO, which is 2, is bit
    // 1. The bit has to be clear for UDP, which has no tcp_info to give.
    EXPECT_EQ((body.idiag_ext & (1U << (INET_DIAG_INFO - 1))) != 0, protocol == IPPROTO_TCP);
    // The mask has one bit for each TCP state number; LISTEN, 10, is 1 << 10. The others are
    // ESTABLISHED, SYN_SENT, CLOSE and CLOSE_WAIT.
    for (const unsigned state : {1U, 2U, 7U, 8U, 10U})
      EXPECT_NE(body.idiag_states & (1U << state), 0U);
    // A connection in TIME_WAIT no longer belongs to a process.
    EXPECT_EQ(body.idiag_states & (1U << 6), 0U) << "TIME_WAIT";
    EXPECT_EQ(body.idiag_states & (1U << 12), 0U) << "NEW_SYN_RECV";
  }
}

TEST(DiagRequestTest, TcpDumpLeavesTheFamilyOpenAndAsksForTcpInfo) {
  const Bytes bytes = tcp_dump_request(9);
  // The older request has a body of its own, inet_diag_req, without a protocol field: the message
  // type already says TCP.
  ASSERT_EQ(bytes.size(), NLMSG_HDRLEN + sizeof(inet_diag_req));
  nlmsghdr header{};
  std::memcpy(&header, bytes.data(), sizeof header);
  inet_diag_req body{};
  std::memcpy(&body, bytes.data() + NLMSG_HDRLEN, sizeof body);
  EXPECT_EQ(header.nlmsg_len, bytes.size());
  EXPECT_EQ(header.nlmsg_type, TCPDIAG_GETSOCK);
  EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(header.nlmsg_seq, 9U);
  // With no family named, one answer can carry IPv4 and IPv6 sockets together, which the datagram
  // case for the older request parses.
  EXPECT_EQ(body.idiag_family, AF_UNSPEC);
  EXPECT_NE(body.idiag_ext & (1U << (INET_DIAG_INFO - 1)), 0U);
  for (const unsigned state : {1U, 2U, 7U, 8U, 10U})
    EXPECT_NE(body.idiag_states & (1U << state), 0U);
  EXPECT_EQ(body.idiag_states & (1U << 6), 0U) << "TIME_WAIT";
  EXPECT_EQ(body.idiag_states & (1U << 12), 0U) << "NEW_SYN_RECV";
}

TEST(DiagRequestTest, DestroyNamesTheSocketAsTheDumpGaveIt) {
  // What the kernel sent back for the socket is what the request repeats.
  const Bytes dumped = diag_message(kConnection6);
  const auto parsed = parse(dumped);
  ASSERT_TRUE(parsed && parsed->sockets.size() == 1);
  SocketIdentity identity = parsed->sockets[0].identity;
  // The dump gave 0, so a request that left the interface out would look right by accident. With 3
  // it has to come from the identity.
  identity.interface = 3;
  const Bytes bytes = destroy_request(identity, 9);
  ASSERT_EQ(bytes.size(), NLMSG_HDRLEN + sizeof(inet_diag_req_v2));
  nlmsghdr header{};
  std::memcpy(&header, bytes.data(), sizeof header);
  inet_diag_req_v2 body{};
  std::memcpy(&body, bytes.data() + NLMSG_HDRLEN, sizeof body);
  inet_diag_msg original{};
  std::memcpy(&original, dumped.data() + NLMSG_HDRLEN, sizeof original);
  EXPECT_EQ(header.nlmsg_type, SOCK_DESTROY);
  // With NLM_F_ACK the kernel answers success too, as an NLMSG_ERROR with 0, which the parser
  // reads as DiagEnd::done.
  EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_ACK);
  EXPECT_EQ(body.sdiag_family, AF_INET6);
  EXPECT_EQ(body.sdiag_protocol, IPPROTO_TCP);
  // The same change on the expected side, so the comparison can cover the whole id: ports,
  // addresses, interface and both cookie words, byte for byte as the kernel sent them.
  original.id.idiag_if = 3;
  EXPECT_EQ(std::memcmp(&body.id, &original.id, sizeof body.id), 0);
}

// The attributes of `diag` are replaced by the test, so a case need not set them. An empty
// `expected` means that kernel_socket gives nothing for the socket.
struct KernelSocketCase {
  const char* name;
  Diag diag;
  int protocol;
  std::optional<KernelSocket> expected;  // nothing: left out
};

class DiagKernelSocketTest : public ::testing::TestWithParam<KernelSocketCase> {};

TEST_P(DiagKernelSocketTest, WritesTheSocketAsLsofDoes) {
  const KernelSocketCase& c = GetParam();
  // Each case gets the same counters, the UDP one too. That it expects none shows that they are
  // dropped because of the protocol and not because they were missing.
  const Diag diag = with(c.diag, {tcp_info_attribute(100, 200)});
  const auto parsed = parse(diag_message(diag), c.protocol);
  // Sockets that are to be left out must still parse; leaving them out is up to kernel_socket.
  ASSERT_TRUE(parsed && parsed->sockets.size() == 1);
  EXPECT_EQ(kernel_socket(parsed->sockets[0]), c.expected);
}

// The expected record. The texts are given by the case, while uid, inode and identity come from
// the Diag. The bytes sent are those the far end acknowledged, so 100 acked is expected as 100
// sent.
KernelSocket kernel(std::uint16_t port, std::string protocol, std::string state, std::string local,
                    std::optional<std::string> remote, const Diag& diag, int ip_protocol,
                    std::optional<std::uint64_t> sent = {},
                    std::optional<std::uint64_t> received = {}) {
  KernelSocket socket;
  socket.port = port;
  socket.protocol = std::move(protocol);
  socket.state = std::move(state);
  socket.local_address = std::move(local);
  socket.remote_address = std::move(remote);
  // Follows the socket's own family, so an IPv4-mapped connection counts as IPv6 although its
  // addresses are written as IPv4.
  socket.family = diag.family == AF_INET6 ? "IPv6" : "IPv4";
  socket.socket_id = std::to_string(diag.inode);
  socket.uid = diag.uid;
  socket.identity = expected_socket(diag, ip_protocol, {}, {}).identity;
  socket.bytes_sent = sent;
  socket.bytes_received = received;
  return socket;
}

const Diag kMapped{.family = AF_INET6,
                   .state = 8,
                   .local = ipv6("::ffff:127.0.0.1"),
                   .local_port = 5432,
                   .remote = ipv6("::ffff:127.0.0.1"),
                   .remote_port = 40000};
// Keeps the default state 10, which would read LISTEN for TCP. The UDP case expects UNKNOWN all
// the same, so the number must not be used there.
const Diag kAny6{.family = AF_INET6, .local_port = 53};

// The port of a connection is the far one (443, not 51200), and that of a socket without a far end
// is its own (8080). The last two cases give nothing: one has inode 0, which means no process
// holds it, the other has local port 0.
INSTANTIATE_TEST_SUITE_P(
    Sockets, DiagKernelSocketTest,
    ::testing::Values(
        KernelSocketCase{"tcp_connection_takes_the_far_port_and_the_counters", kConnection4,
                         IPPROTO_TCP,
                         kernel(443, "TCP", "ESTABLISHED", "10.0.0.2:51200", "10.0.0.9:443",
                                kConnection4, IPPROTO_TCP, 100, 200)},
        KernelSocketCase{
            "listener", kListener4, IPPROTO_TCP,
            kernel(8080, "TCP", "LISTEN", "127.0.0.1:8080", {}, kListener4, IPPROTO_TCP, 100, 200)},
        KernelSocketCase{"ipv4_mapped_written_as_ipv4", kMapped, IPPROTO_TCP,
                         kernel(40000, "TCP", "CLOSE_WAIT", "127.0.0.1:5432", "127.0.0.1:40000",
                                kMapped, IPPROTO_TCP, 100, 200)},
        KernelSocketCase{"ipv6_in_brackets", kConnection6, IPPROTO_TCP,
                         kernel(22, "TCP", "ESTABLISHED", "[2001:db8::1]:40960", "[2001:db8::2]:22",
                                kConnection6, IPPROTO_TCP, 100, 200)},
        KernelSocketCase{"udp_has_no_state_and_no_counters", kAny6, IPPROTO_UDP,
                         kernel(53, "UDP", "UNKNOWN", "*:53", {}, kAny6, IPPROTO_UDP)},
        KernelSocketCase{"held_by_no_process", Diag{.local_port = 80, .inode = 0}, IPPROTO_TCP, {}},
        KernelSocketCase{"unbound", Diag{.state = 7}, IPPROTO_TCP, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tidewatch
