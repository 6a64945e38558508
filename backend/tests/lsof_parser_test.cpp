/*
 * Pins down how lsof's text turns into SocketLine values and how PortInfo records turn into JSON,
 * using literal input only, so no lsof runs. Single lines go through parse_lsof_line by a table of
 * cases, whole outputs through parse_lsof_output, and one test feeds LsofOutputParser in pieces
 * and wants the same lines as from the whole. A second table checks whole_process_name, which
 * chooses between lsof's shortened name and the system's. The tests share no mutable state and can
 * run in any order.
 */
#include "port_scanner/lsof_parser.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "port_scanner/port_info.hpp"

namespace tidewatch {
namespace {

struct LineCase {
  // Becomes the last part of the GoogleTest name through the lambda that ends the table, so it
  // must be unique there and hold only letters, digits and underscores.
  const char* name;
  // Columns separated by white space: COMMAND, PID, USER, FD, TYPE, DEVICE, SIZE/OFF, NODE and
  // NAME, then an optional tenth with the state in parentheses.
  std::string line;
  std::optional<SocketLine> expected;  // nothing: the line is skipped
};

// The defaults let a case write just {"*:80"} when its line says IPv4, device 0x1 and no far end.
// Cases fill this by position, so reordering the members would change what they mean.
struct Where {
  std::string_view local;
  // A case writes {} here to say "no far end" when it still has to name the family and the socket
  // id after it.
  std::optional<std::string_view> remote = std::nullopt;
  std::string_view family = "IPv4";
  std::string_view socket_id = "0x1";
};

// Builds the expected record. The port is given on its own and not taken from `where`, because for
// a connection it is the remote one.
SocketLine socket(std::uint16_t port, std::string_view protocol, Pid pid, std::string_view process,
                  std::string state, const Where& where) {
  // Filled by position, with several strings side by side: swapping, say, the state and the local
  // address would still compile and only show up as failing cases.
  return SocketLine{port,
                    std::string(protocol),
                    pid,
                    std::string(process),
                    std::move(state),
                    std::string(where.local),
                    where.remote ? std::optional<std::string>(*where.remote) : std::nullopt,
                    std::string(where.family),
                    std::string(where.socket_id)};
}

class LsofLineTest : public ::testing::TestWithParam<LineCase> {};

// An empty optional equals only another empty one, so the single comparison covers both the lines
// that must parse and those that must be skipped.
TEST_P(LsofLineTest, FollowsTheLineRules) {
  const LineCase& c = GetParam();
  EXPECT_EQ(parse_lsof_line(c.line), c.expected) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LsofLineTest,
    ::testing::Values(
        LineCase{"listening", "node 412 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)",
                 socket(80, "TCP", 412, "node", "LISTEN", {"*:80"})},
        LineCase{"ipv6_bracketed", "node 412 user 24u IPv6 0x2 0t0 TCP [::1]:631 (LISTEN)",
                 socket(631, "TCP", 412, "node", "LISTEN", {"[::1]:631", {}, "IPv6", "0x2"})},
        LineCase{"connection_gives_remote_port",
                 "curl 733 user 5u IPv4 0x3 0t0 TCP 10.0.0.2:512->10.0.0.9:443 (ESTABLISHED)",
                 socket(443, "TCP", 733, "curl", "ESTABLISHED",
                        {"10.0.0.2:512", "10.0.0.9:443", "IPv4", "0x3"})},
        LineCase{"any_state_word",
                 "sshd 9 root 3u IPv4 0x1 0t0 TCP 1.2.3.4:22->5.6.7.8:5000 (CLOSE_WAIT)",
                 socket(5000, "TCP", 9, "sshd", "CLOSE_WAIT", {"1.2.3.4:22", "5.6.7.8:5000"})},
        LineCase{"udp_has_no_state", "mdns 88 user 8u IPv4 0x4 0t0 UDP *:123",
                 socket(123, "UDP", 88, "mdns", "UNKNOWN", {"*:123", {}, "IPv4", "0x4"})},
        LineCase{"udp_wildcard_port", "mdns 88 user 8u IPv4 0x4 0t0 UDP *:*", std::nullopt},
        LineCase{"eight_fields", "node 412 user 23u IPv4 0x1 0t0 TCP", std::nullopt},
        LineCase{"empty", "", std::nullopt},  // fewer than nine fields, like any short line
        LineCase{"only_white_space", " \t ", std::nullopt},
        LineCase{"pid_with_plus", "node +412 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)",
                 socket(80, "TCP", 412, "node", "LISTEN", {"*:80"})},
        LineCase{"pid_leading_zeros", "node 007 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)",
                 socket(80, "TCP", 7, "node", "LISTEN", {"*:80"})},
        LineCase{"pid_with_letter", "node 41a user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)",
                 std::nullopt},
        LineCase{"pid_negative", "node -1 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)", std::nullopt},
        LineCase{"pid_lone_plus", "node + user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)", std::nullopt},
        LineCase{"pid_largest", "node 4294967295 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)",
                 socket(80, "TCP", 4294967295U, "node", "LISTEN", {"*:80"})},
        LineCase{"pid_too_large", "node 4294967296 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)",
                 std::nullopt},
        LineCase{"port_largest", "node 1 user 23u IPv4 0x1 0t0 TCP *:65535 (LISTEN)",
                 socket(65535, "TCP", 1, "node", "LISTEN", {"*:65535"})},
        LineCase{"port_zero", "node 0 user 23u IPv4 0x1 0t0 TCP *:0 (LISTEN)",
                 socket(0, "TCP", 0, "node", "LISTEN", {"*:0"})},
        LineCase{"port_too_large", "node 1 user 23u IPv4 0x1 0t0 TCP *:65536 (LISTEN)",
                 std::nullopt},
        LineCase{"port_empty", "node 1 user 23u IPv4 0x1 0t0 TCP 127.0.0.1: (LISTEN)",
                 std::nullopt},
        LineCase{"port_cut_at_parenthesis", "node 1 user 23u IPv4 0x1 0t0 TCP 10.0.0.2:80(x)",
                 socket(80, "TCP", 1, "node", "UNKNOWN", {"10.0.0.2:80"})},
        LineCase{"port_cut_at_closing_parenthesis",
                 "node 1 user 23u IPv4 0x1 0t0 TCP 10.0.0.2:80)x",
                 socket(80, "TCP", 1, "node", "UNKNOWN", {"10.0.0.2:80"})},
        LineCase{"no_colon", "node 1 user 23u IPv4 0x1 0t0 TCP localhost (LISTEN)", std::nullopt},
        LineCase{"node_neither_tcp_nor_udp_but_tcp_in_line",
                 "xTCPx 1 user 23u IPv4 0x1 0t0 SCTP *:9 (LISTEN)",
                 socket(9, "TCP", 1, "xTCPx", "LISTEN", {"*:9"})},
        LineCase{"node_neither_and_no_tcp", "node 1 user 23u IPv4 0x1 0t0 SCTP *:9",
                 socket(9, "UDP", 1, "node", "UNKNOWN", {"*:9"})},
        LineCase{"node_lower_case_tcp", "node 1 user 23u IPv4 0x1 0t0 tcp *:9",
                 socket(9, "UDP", 1, "node", "UNKNOWN", {"*:9"})},
        LineCase{"state_field_without_parenthesis", "node 1 user 23u IPv4 0x1 0t0 TCP *:80 LISTEN",
                 socket(80, "TCP", 1, "node", "UNKNOWN", {"*:80"})},
        LineCase{"state_searched_in_name_field",
                 "node 1 user 23u IPv4 0x1 0t0 TCP *:80(LISTEN) extra",
                 socket(80, "TCP", 1, "node", "LISTEN", {"*:80"})},
        LineCase{"state_time_wait_in_name_field",
                 "node 1 user 23u IPv4 0x1 0t0 TCP 1.1.1.1:80->2.2.2.2:90(TIME_WAIT)",
                 socket(90, "TCP", 1, "node", "TIME_WAIT", {"1.1.1.1:80", "2.2.2.2:90"})},
        LineCase{"state_every_parenthesis_removed", "node 1 user 23u IPv4 0x1 0t0 TCP *:80 ((A)B))",
                 socket(80, "TCP", 1, "node", "AB", {"*:80"})},
        LineCase{"state_only_parentheses", "node 1 user 23u IPv4 0x1 0t0 TCP *:80 ()",
                 socket(80, "TCP", 1, "node", "", {"*:80"})},
        LineCase{"fields_after_tenth_ignored",
                 "node 1 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN) more words",
                 socket(80, "TCP", 1, "node", "LISTEN", {"*:80"})},
        LineCase{"tabs_and_runs_of_spaces",
                 "\tnode   412\tuser 23u  IPv4 0x1 0t0 TCP *:80   (LISTEN)  ",
                 socket(80, "TCP", 412, "node", "LISTEN", {"*:80"})},
        LineCase{"unicode_white_space_separates",
                 "node\u00a0412\u3000user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)",
                 socket(80, "TCP", 412, "node", "LISTEN", {"*:80"})},
        LineCase{
            "ipv6_connection", "ssh 7 user 3u IPv6 41 0t0 TCP [::1]:57428->[::1]:22 (ESTABLISHED)",
            socket(22, "TCP", 7, "ssh", "ESTABLISHED", {"[::1]:57428", "[::1]:22", "IPv6", "41"})},
        LineCase{"ipv6_wildcard_is_a_star", "sshd 7 root 4u IPv6 42 0t0 TCP *:22 (LISTEN)",
                 socket(22, "TCP", 7, "sshd", "LISTEN", {"*:22", {}, "IPv6", "42"})},
        LineCase{"ipv4_mapped_on_an_ipv6_socket",
                 "java 7 user 5u IPv6 43 0t0 TCP 127.0.0.1:8080->127.0.0.1:40000 (ESTABLISHED)",
                 socket(40000, "TCP", 7, "java", "ESTABLISHED",
                        {"127.0.0.1:8080", "127.0.0.1:40000", "IPv6", "43"})},
        LineCase{"udp_connected", "dig 7 user 6u IPv4 44 0t0 UDP 127.0.0.1:34195->127.0.0.53:53",
                 socket(53, "UDP", 7, "dig", "UNKNOWN",
                        {"127.0.0.1:34195", "127.0.0.53:53", "IPv4", "44"})},
        LineCase{"udp_ipv6_bracketed", "avahi 7 avahi 13u IPv6 45 0t0 UDP [fe80::1]:5353",
                 socket(5353, "UDP", 7, "avahi", "UNKNOWN", {"[fe80::1]:5353", {}, "IPv6", "45"})},
        LineCase{"family_from_brackets_when_type_is_odd",
                 "x 7 user 6u sock 46 0t0 TCP [::1]:9 (LISTEN)",
                 socket(9, "TCP", 7, "x", "LISTEN", {"[::1]:9", {}, "IPv6", "46"})},
        LineCase{"name_keeps_lsof_escapes", "my\\x20app 5 user 3u IPv4 0x1 0t0 TCP *:5 (LISTEN)",
                 socket(5, "TCP", 5, "my\\x20app", "LISTEN", {"*:5"})}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Ends in a newline so that what a test appends starts on the second line. It is a view, so tests
// wrap it in std::string before joining text to it.
constexpr std::string_view kHeading = "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n";

TEST(LsofOutputTest, EmptyOrHeadingOnlyGivesNoLines) {
  EXPECT_TRUE(parse_lsof_output("").empty());
  EXPECT_TRUE(parse_lsof_output(kHeading).empty());
  // Past the dropped first line, blank lines have fewer than nine fields and are skipped like any
  // short line.
  EXPECT_TRUE(parse_lsof_output("\n\n\n").empty());
}

// The heading is recognised by its position and not by its words: port 80 on the first line is
// lost, port 81 on the second is kept.
TEST(LsofOutputTest, FirstLineIsDroppedEvenWhenItIsASocketLine) {
  const auto lines = parse_lsof_output(
      "node 412 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)\n"
      "node 412 user 24u IPv4 0x1 0t0 TCP *:81 (LISTEN)\n");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].port, 81);
}

// Equal lines stay separate records, since nothing is merged at this stage, and a line that does
// not parse is passed over without ending the run.
TEST(LsofOutputTest, GivesSocketLinesInLineOrderWithDuplicates) {
  const auto lines = parse_lsof_output(std::string(kHeading) +
                                       "node 412 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)\n"
                                       "garbage\n"
                                       "node 412 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)\n"
                                       "ghost 9 user 8u IPv6 0x4 0t0 UDP [::]:53\n");
  const SocketLine listener = socket(80, "TCP", 412, "node", "LISTEN", {"*:80"});
  EXPECT_EQ(lines, (std::vector<SocketLine>{
                       listener, listener,
                       socket(53, "UDP", 9, "ghost", "UNKNOWN", {"[::]:53", {}, "IPv6", "0x4"})}));
}

TEST(LsofOutputTest, LineEndings) {
  const std::string line = "node 412 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)";
  const auto with_lf = parse_lsof_output(std::string(kHeading) + line + "\n");
  // The carriage return must not end up in the state or any other field, or the comparison with
  // the plain newline result would fail.
  const auto with_crlf = parse_lsof_output("HEADING\r\n" + line + "\r\n");
  const auto without_final_newline = parse_lsof_output(std::string(kHeading) + line);
  // Without this count, the two comparisons below would also hold if all three results were empty.
  ASSERT_EQ(with_lf.size(), 1U);
  EXPECT_EQ(with_crlf, with_lf);
  EXPECT_EQ(without_final_newline, with_lf);
}

// The lone \xff gives one replacement character, and the cut-off sequence \xe2\x82 gives one for
// both its bytes, hence two in the name.
TEST(LsofOutputTest, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split before "de" because d and e are hex digits and would otherwise be read as
  // part of the \x82 escape.
  const auto lines = parse_lsof_output(std::string(kHeading) +
                                       "n\xff\xe2\x82"
                                       "de 412 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)\n");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].process_name,
            "n\uFFFD\uFFFD"
            "de");
}

// The text is chosen for awkward cuts: a CRLF, a two-byte character (\xc3\xa9) and a last line
// with no newline.
TEST(LsofOutputTest, SameLinesHoweverTheOutputIsCutIntoPieces) {
  const std::string output = std::string(kHeading) +
                             "node 412 user 23u IPv4 0x1 0t0 TCP *:80 (LISTEN)\r\n"
                             "caf\xc3\xa9 413 user 23u IPv4 0x1 0t0 UDP *:81\n"
                             "node 412 user 23u IPv6 0x1 0t0 TCP [::1]:82 (LISTEN)";
  const auto whole = parse_lsof_output(output);
  // Makes sure the reference itself is complete, so the pieces are not compared with a result that
  // already lacks a line.
  ASSERT_EQ(whole.size(), 3U);
  // At one byte a piece, each possible cut happens, including between \r and \n and inside the
  // two-byte character; the larger sizes mix whole and partial lines.
  for (std::size_t piece = 1; piece <= 7; ++piece) {
    std::vector<SocketLine> lines;
    // The callback holds `lines` by reference, so the vector is declared first and outlives the
    // parser.
    LsofOutputParser parser([&lines](SocketLine&& line) { lines.push_back(std::move(line)); });
    for (std::size_t offset = 0; offset < output.size(); offset += piece)
      parser.feed(std::string_view(output).substr(offset, piece));
    // The last line has no newline, so only this call tells the parser that it is complete.
    parser.finish();
    EXPECT_EQ(lines, whole) << "pieces of " << piece << " bytes";
  }
}

struct NameCase {
  // Follows the same naming rule as the names in the line table.
  const char* name;
  std::string_view column;       // lsof's COMMAND column
  std::string_view system_name;  // what the process table says
  std::string_view expected;
};

class WholeProcessNameTest : public ::testing::TestWithParam<NameCase> {};

// The system name wins only if the column, read with lsof's escapes, is a beginning of it. So
// my\x20ser matches "my server", but "my ser" with a raw space does not, nor does my\x2, cut
// inside its escape. The match goes by bytes: \xe6\x9c is two thirds of one character and still
// counts. In other cases the column is returned unchanged, escapes included.
TEST_P(WholeProcessNameTest, TakesTheSystemNameOnlyWhenTheColumnSpellsIt) {
  const NameCase& c = GetParam();
  EXPECT_EQ(whole_process_name(c.column, c.system_name), c.expected);
}

// The escapes are those lsof 4.95 was seen to write for such names.
INSTANTIATE_TEST_SUITE_P(
    Names, WholeProcessNameTest,
    ::testing::Values(
        NameCase{"cut", "redis-ser", "redis-server", "redis-server"},
        NameCase{"whole_already", "nginx", "nginx", "nginx"},
        NameCase{"space_escaped_and_cut", "my\\x20ser", "my server", "my server"},
        NameCase{"utf8_escaped_and_cut", "\\xe6\\x9c", "\u670d\u52a1\u5668", "\u670d\u52a1\u5668"},
        NameCase{"backslash_doubled", "a\\\\x20b", "a\\x20b", "a\\x20b"},
        NameCase{"tab_and_control_bytes", "t\\tx^A^[", "t\tx\x01\x1b", "t\tx\x01\x1b"},
        NameCase{"delete_byte", "g\\x7fh", "g\x7fh", "g\x7fh"},
        NameCase{"caret_is_itself", "c^d", "c^d", "c^d"},
        NameCase{"another_name", "python3", "node", "python3"},
        NameCase{"column_longer_than_name", "redis-server", "redis", "redis-server"},
        NameCase{"cut_inside_an_escape", "my\\x2", "my server", "my\\x2"},
        NameCase{"literal_where_an_escape_belongs", "my ser", "my server", "my ser"},
        NameCase{"raw_byte_where_an_escape_belongs", "caf\u00e9", "caf\u00e9-daemon", "caf\u00e9"},
        NameCase{"no_system_name", "my\\x20ser", "", "my\\x20ser"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(PortInfoJsonTest, WritesMembersInOrderWithNumbersAndEscapes) {
  EXPECT_EQ(to_json({}), "[]");
  // The first record takes edge values: port and PID 0, characters that need escaping, a zero byte
  // count that must stay 0 and not become null, and the largest 64-bit cookie. The second has the
  // largest port and PID, a valid two-byte character that passes through as it is, and an invalid
  // byte \xff that comes out as the replacement character.
  const std::vector<PortInfo> records{
      {0,
       "TCP",
       0,
       "a\"b",
       "say \"hi\" \\ \x01\n",
       "LISTEN",
       "8812\"3",
       "*:0",
       {},
       "IPv4",
       "11",
       1048576,
       0,
       18446744073709551615ULL,
       std::nullopt},
      {65535, "UDP", 4294967295U, "caf\xc3\xa9", "\xff", "UNKNOWN", std::nullopt, "[::1]:1",
       "[::1]:65535", "IPv6", "12", std::nullopt, std::nullopt, std::nullopt,
       Supervisor::of_container("podman", "3f4e2b1a9c8d", 1000), "4026532001",
       SharedNamespace(NetworkNamespace{NetworkNamespace::Kind::container, "web\"1", "3f4e"})}};
  // The socket id stays behind; a missing remote end is null, not an empty text;
  // the cookie is a string, whole where a JSON number would round it.
  EXPECT_EQ(
      to_json(records),
      "[{\"port\":0,\"protocol\":\"TCP\",\"pid\":0,\"process_name\":\"a\\\"b\",\"command\":\"say "
      "\\\"hi\\\" \\\\ \\u0001\\n\",\"state\":\"LISTEN\",\"start_time\":\"8812\\\"3\","
      "\"local_address\":\"*:0\",\"remote_address\":null,\"family\":\"IPv4\","
      "\"bytes_sent\":1048576,\"bytes_received\":0,\"cookie\":\"18446744073709551615\","
      "\"supervisor\":null,\"netns\":null,\"namespace\":null},"
      "{\"port\":65535,\"protocol\":\"UDP\",\"pid\":4294967295,\"process_name\":\"caf\xc3\xa9\","
      "\"command\":"
      "\"\xef\xbf\xbd\",\"state\":\"UNKNOWN\",\"start_time\":null,\"local_address\":\"[::1]:1\","
      "\"remote_address\":\"[::1]:65535\",\"family\":\"IPv6\",\"bytes_sent\":null,"
      "\"bytes_received\":null,\"cookie\":null,\"supervisor\":{\"kind\":\"container\",\"runtime\":"
      "\"podman\",\"id\":\"3f4e2b1a9c8d\",\"uid\":1000},\"netns\":\"4026532001\","
      "\"namespace\":{\"kind\":\"container\",\"name\":\"web\\\"1\",\"id\":\"3f4e\"}}]");
  // What we write, a JSON reader reads back.
  const auto parsed = nlohmann::json::parse(to_json(records));
  // Comparing text pins the order of members; this checks the meaning too. A wrong escape would
  // make parse throw or give back a different command.
  EXPECT_EQ(parsed[0]["command"], "say \"hi\" \\ \x01\n");
}

}  // namespace
}  // namespace tidewatch
