// The pure parts of why_port: the DNAT rules read from nft's JSON, the
// reserved-port list, docker-proxy's command line, and the lines told from
// findings.
#include "port_reasons/port_reasons.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "port_reasons/nft_forwards.hpp"

namespace tidewatch {
namespace {

// A ruleset of one nat table whose rules carry the statements given.
std::string ruleset(const std::vector<std::string>& rules) {
  // The entries before the rules stand as nft lists them, so the parser must pass over metadata,
  // tables and chains to reach the rules.
  std::string text = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
    {"table": {"family": "ip", "name": "nat", "handle": 1}},
    {"chain": {"family": "ip", "table": "nat", "name": "prerouting", "handle": 1,
               "type": "nat", "hook": "prerouting", "prio": -100, "policy": "accept"}})";
  for (const std::string& expr : rules) {
    // Each rule brings its own leading comma, so the text is valid JSON with no rules as well.
    // `expr` must be a whole JSON array, brackets included.
    text += R"(, {"rule": {"family": "ip", "table": "nat", "chain": "prerouting", "handle": 2,
                           "expr": )" +
            expr + "}}";
  }
  return text + "]}";
}

// `right` is put in as raw JSON: 8080 for a number, an object for a range or a set, and a name
// with its quotes, as in "@published".
std::string dport(const std::string& protocol, const std::string& op, const std::string& right) {
  return R"({"match": {"op": ")" + op + R"(", "left": {"payload": {"protocol": ")" + protocol +
         R"(", "field": "dport"}}, "right": )" + right + "}}";
}

// Has no match of its own; a rule made of this alone applies to all ports.
constexpr const char* kDnatTo = R"({"dnat": {"addr": "10.0.0.2", "port": 80}})";

// One rule and what parsing it for port 8080 must count. `name` becomes part of the test's name,
// so it may hold only letters, digits and underscores.
struct ForwardCase {
  const char* name;
  std::string expr;
  // Empty means that either protocol will do.
  std::optional<std::string> protocol;
  std::size_t forwards;
  // Counts rules that could not be told either way, kept apart from `forwards` so that they are
  // not taken for rules that do not concern the port.
  std::size_t unread;
};

class NftForwardsTest : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(NftForwardsTest, TakesTheRulesWhoseMatchIncludesThePort) {
  const auto parsed = parse_nft_forwards(ruleset({GetParam().expr}), 8080, GetParam().protocol);
  // On failure the parse error is printed, and the test ends before the result is read.
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->forwards.size(), GetParam().forwards);
  EXPECT_EQ(parsed->unread, GetParam().unread);
}

// 8080 lies inside 8000 to 8100 and is the first port of the range within the set. A named set and
// a mapped target keep their contents outside the rule, and an xtables target does not show where
// it sends, so these three count as unread. The protocol is asked for as TCP while the rules write
// tcp and udp in small letters. A rule that matches the port without sending it on counts as
// neither.
INSTANTIATE_TEST_SUITE_P(
    Rules, NftForwardsTest,
    ::testing::Values(
        ForwardCase{"the_port", "[" + dport("tcp", "==", "8080") + "," + kDnatTo + "]", {}, 1, 0},
        ForwardCase{
            "another_port", "[" + dport("tcp", "==", "8081") + "," + kDnatTo + "]", {}, 0, 0},
        ForwardCase{"a_range",
                    "[" + dport("tcp", "==", R"({"range": [8000, 8100]})") + "," + kDnatTo + "]",
                    {},
                    1,
                    0},
        ForwardCase{"a_set",
                    "[" + dport("udp", "==", R"({"set": [53, {"range": [8080, 8090]}]})") + "," +
                        kDnatTo + "]",
                    {},
                    1,
                    0},
        ForwardCase{
            "not_the_port", "[" + dport("tcp", "!=", "8080") + "," + kDnatTo + "]", {}, 0, 0},
        ForwardCase{"other_protocol", "[" + dport("udp", "==", "8080") + "," + kDnatTo + "]",
                    std::string("TCP"), 0, 0},
        ForwardCase{"every_port", std::string("[") + kDnatTo + "]", {}, 1, 0},
        ForwardCase{"a_named_set",
                    "[" + dport("tcp", "==", R"("@published")") + "," + kDnatTo + "]",
                    {},
                    0,
                    1},
        ForwardCase{
            "a_mapped_target",
            "[" + dport("tcp", "==", "8080") +
                R"(, {"dnat": {"addr": {"map": {"key": {"payload": {"protocol": "tcp", "field": "dport"}}, "data": "@targets"}}}}])",
            {},
            0,
            1},
        ForwardCase{
            "an_xtables_target",
            "[" + dport("tcp", "==", "8080") + R"(, {"xt": {"type": "target", "name": "DNAT"}}])",
            {},
            0,
            1},
        ForwardCase{
            "no_dnat", "[" + dport("tcp", "==", "8080") + R"(, {"accept": null}])", {}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NftForwardsTest, KeepsWhereTheRuleLivesAndWhereItSends) {
  const auto parsed = parse_nft_forwards(
      ruleset({"[" + dport("tcp", "==", "8080") + R"(, {"dnat": {"addr": "10.0.0.2"}}])"}), 8080,
      std::nullopt);
  ASSERT_TRUE(parsed);
  // front() needs an element, so the count is asserted first.
  ASSERT_EQ(parsed->forwards.size(), 1U);
  const Forward& forward = parsed->forwards.front();
  EXPECT_EQ(forward.family, "ip");
  EXPECT_EQ(forward.table, "nat");
  EXPECT_EQ(forward.chain, "prerouting");
  EXPECT_EQ(forward.target_address, "10.0.0.2");
  EXPECT_EQ(forward.target_port, 8080);  // no port given: the one it came to
}

TEST(NftForwardsTest, RefusesWhatIsNotNftsJson) {
  // Four ways to be wrong: no text, no JSON, JSON that is not an object, and an object whose
  // `nftables` is not a list.
  for (const char* text : {"", "not json", "[]", R"({"nftables": 3})"}) {
    EXPECT_FALSE(parse_nft_forwards(text, 80, std::nullopt)) << text;
  }
}

// Entries are single ports or ranges with both ends included: 9010 is in 9000-9010 and 9011 is
// not. The newline at the end is not part of the last entry, and a list with nothing else in it
// holds no port. Entries that are not numbers, and the empty one after a comma, match nothing.
TEST(PortListTest, ReadsTheReservedPortsAsTheSystemWritesThem) {
  EXPECT_TRUE(port_in_list("8080\n", 8080));
  EXPECT_TRUE(port_in_list("22,9000-9010", 9005));
  EXPECT_TRUE(port_in_list("22,9000-9010", 9010));
  EXPECT_FALSE(port_in_list("22,9000-9010", 9011));
  EXPECT_FALSE(port_in_list("", 22));
  EXPECT_FALSE(port_in_list("\n", 22));
  EXPECT_FALSE(port_in_list("x-y,", 22));
}

// Options may have one dash or two, with the value as the next word or after an equals sign. The
// host's address and port are passed over. An IPv6 address gets brackets, so that the port can be
// told from its colons. Without both an address and a numeric port there is no target.
TEST(DockerProxyTest, NamesTheContainerEndFromItsArguments) {
  EXPECT_EQ(docker_proxy_target("/usr/bin/docker-proxy -proto tcp -host-ip 0.0.0.0 -host-port "
                                "8080 -container-ip 172.17.0.2 -container-port 80"),
            "172.17.0.2:80");
  EXPECT_EQ(docker_proxy_target("docker-proxy --container-ip=fd00::2 --container-port=443"),
            "[fd00::2]:443");
  EXPECT_EQ(docker_proxy_target("docker-proxy -container-ip 172.17.0.2"), std::nullopt);
  EXPECT_EQ(docker_proxy_target("docker-proxy -container-ip 172.17.0.2 -container-port x"),
            std::nullopt);
}

BindResult bind_result(std::string protocol, std::string address, bool reuse, int error) {
  // An error of 0 stands for a bind that worked and becomes an empty optional, so the cases can
  // pass errno values directly.
  return BindResult{.protocol = std::move(protocol),
                    .address = std::move(address),
                    .reuse_address = reuse,
                    .error = error == 0 ? std::nullopt : std::optional(SystemError{error})};
}

// Closing connections, a bind that failed without SO_REUSEADDR, and the
// one with it as the case gives.
WhyPort closing_port(int with_reuse) {
  WhyPort why;
  why.port = 8080;
  // The last member is the time left in milliseconds. The longest, 41200, is told as 42 s, so the
  // seconds are rounded up; the states are counted as TIME_WAIT 2 and FIN_WAIT2 1.
  why.closing = summarize_closing({{"TIME_WAIT", "127.0.0.1:8080", 41200},
                                   {"TIME_WAIT", "127.0.0.1:8080", 3000},
                                   {"FIN_WAIT2", "127.0.0.1:8080", 100}});
  // The plain bind fails in both uses of this helper; only the result with SO_REUSEADDR varies,
  // and it decides the second line.
  why.bind = {bind_result("TCP", "0.0.0.0", false, EADDRINUSE),
              bind_result("TCP", "0.0.0.0", true, with_reuse)};
  return why;
}

TEST(WhyLinesTest, TellsTheClosingConnectionsAndWhatTheBindsFound) {
  const auto lines = why_lines(closing_port(EADDRINUSE));
  // The lines are read by index below, so there must be at least two.
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            "A server cannot bind 8080 now: 3 connections are closing (TIME_WAIT 2, FIN_WAIT2 1, "
            "up to 42 s left)");
  EXPECT_EQ(lines[1], "With SO_REUSEADDR it cannot bind either (Address already in use)");
  // With the second bind succeeding, the same closing connections lead to the opposite advice.
  EXPECT_EQ(why_lines(closing_port(0))[1],
            "With SO_REUSEADDR it binds: a server that sets it can start now");
}

TEST(WhyLinesTest, ThePrivilegedPortIsTheCauseOnlyWhenTheBindWasRefused) {
  WhyPort why;
  why.port = 80;
  why.privileged = true;
  why.unprivileged_port_start = 1024;
  // Permission denied is what ties the failure to the port being privileged; 80 being below 1024
  // does not by itself show that this user may not bind it.
  why.bind = {bind_result("TCP", "0.0.0.0", false, EACCES)};
  EXPECT_EQ(why_lines(why)[0],
            "A server cannot bind 80 now: 80 is below ip_unprivileged_port_start (1024) and this "
            "user may not bind below it (Permission denied)");
  // The single bind failed, so the port does not count as free even though nobody holds it.
  EXPECT_FALSE(why.free());
}

TEST(WhyPortJsonTest, HasEveryMemberAndTheVerdictOfTheDecidingBind) {
  WhyPort why;
  why.port = 5353;
  why.protocol = "UDP";
  // Both the IPv4 and the IPv6 bind work, and nothing else was found for the port.
  why.bind = {bind_result("UDP", "0.0.0.0", false, 0), bind_result("UDP", "[::]", false, 0)};
  const auto json = nlohmann::json::parse(to_json(why));
  // The members must be there even when there is nothing to tell, so a reader can tell an empty
  // finding from a member that is not sent. `closing`, for one, is present with the value null.
  for (const char* member :
       {"holders", "elsewhere", "closing", "unowned", "forwards", "forwards_unread",
        "forwards_error", "privileged", "reserved", "bind", "verdict", "summary"}) {
    EXPECT_TRUE(json.contains(member)) << member;
  }
  EXPECT_EQ(json["verdict"], "free");
  EXPECT_EQ(json["closing"], nullptr);
  // The binds keep the order they were given in, so index 1 is the one on [::].
  EXPECT_EQ(json["bind"][1]["result"], "ok");
  EXPECT_EQ(json["summary"], "A server can bind 5353 now");
}

}  // namespace
}  // namespace tidewatch
