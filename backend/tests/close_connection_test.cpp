// close_connection: its arguments and refusals against a canned socket
// table, then real connections between two child processes, closed by the
// kernel while both processes live on.
#include "commands/close_connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "page_call/dispatcher.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

using nlohmann::json;

// A double cannot hold this value exactly, so a cookie sent as a JSON number could come back
// changed from a reader that uses doubles. The tests pass it as decimal text.
constexpr std::uint64_t kCookie = 18446744073709551615ULL;  // the largest there is

KernelSocket connection_socket() {
  KernelSocket socket;
  socket.port = 443;
  socket.protocol = "TCP";
  socket.state = "ESTABLISHED";
  socket.local_address = "10.0.0.2:51200";
  socket.remote_address = "10.0.0.9:443";
  socket.family = "IPv4";
  socket.socket_id = "4242";
  socket.identity = SocketIdentity{.family = AF_INET,
                                   .protocol = IPPROTO_TCP,
                                   .local_address = {10, 0, 0, 2},
                                   .remote_address = {10, 0, 0, 9},
                                   .local_port = 51200,
                                   .remote_port = 443,
                                   .interface = 0,
                                   .cookie = kCookie};
  return socket;
}

// Matches connection_socket() unless told otherwise, so a case differs from a good call in one
// thing only. The cookie is taken as json, not as a string, so that a case can also pass a number
// or null.
json arguments(json cookie = std::to_string(kCookie)) {
  return {{"protocol", "TCP"},
          {"local_address", "10.0.0.2:51200"},
          {"remote_address", "10.0.0.9:443"},
          {"cookie", std::move(cookie)}};
}

// The object comes by value, so the change is made to a copy and the caller's arguments stay
// whole.
json with(json object, const std::string& key, json value) {
  object[key] = std::move(value);
  return object;
}

json without(json object, const std::string& key) {
  object.erase(key);
  return object;
}

std::string invalid(const std::string& key, const std::string& why) {
  return "invalid args `" + key + "` for command `close_connection`: " + why;
}

struct ArgumentCase {
  const char* name;
  json arguments;
  std::string rejection;
};

class CloseConnectionArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

// The table holds a matching socket, so a call that got past its argument checks would at least
// have listed it. No listing and no destroy show that the refusal came from the arguments alone.
TEST_P(CloseConnectionArgumentTest, IsRefusedBeforeAnythingHappens) {
  const ArgumentCase& c = GetParam();
  FakeProcessTable processes;
  FakeRunner runner;
  RecordingSignaller signaller;
  FakeSocketTable sockets;
  sockets.before = {connection_socket()};
  Platform platform{processes, runner, signaller, sockets};
  asio::thread_pool pool{1};
  Dispatcher dispatcher(pool, platform);
  EXPECT_EQ(call(dispatcher, "close_connection", c.arguments), rejected_with(c.rejection));
  EXPECT_EQ(sockets.listings, 0);
  EXPECT_TRUE(sockets.destroyed.empty());
}

const std::string kCookieExpected = ", expected a socket cookie in decimal digits";

// The cookie just past 64 bits is kCookie plus one. Together with the "closed" case further down,
// which passes kCookie itself, it pins the upper end of the accepted range. A missing argument
// object is expected to give the same answer as a missing protocol, so protocol is the first key
// to be reported.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CloseConnectionArgumentTest,
    ::testing::Values(
        ArgumentCase{"no_argument_object", nullptr,
                     invalid("protocol", "command close_connection missing required key protocol")},
        ArgumentCase{"protocol_missing", without(arguments(), "protocol"),
                     invalid("protocol", "command close_connection missing required key protocol")},
        ArgumentCase{"protocol_of_another_kind", with(arguments(), "protocol", 6),
                     invalid("protocol", "invalid type: integer `6`, expected \"TCP\" or \"UDP\"")},
        ArgumentCase{
            "protocol_lower_case", with(arguments(), "protocol", "tcp"),
            invalid("protocol", "invalid value: string \"tcp\", expected \"TCP\" or \"UDP\"")},
        ArgumentCase{"local_address_missing", without(arguments(), "local_address"),
                     invalid("local_address",
                             "command close_connection missing required key local_address")},
        ArgumentCase{"local_address_null", with(arguments(), "local_address", nullptr),
                     invalid("local_address", "invalid type: null, expected a string")},
        ArgumentCase{"remote_address_missing", without(arguments(), "remote_address"),
                     invalid("remote_address",
                             "command close_connection missing required key remote_address")},
        ArgumentCase{
            "remote_address_of_another_kind", with(arguments(), "remote_address", json::array()),
            invalid("remote_address", "invalid type: sequence, expected a string or null")},
        ArgumentCase{"cookie_missing", without(arguments(), "cookie"),
                     invalid("cookie", "command close_connection missing required key cookie")},
        ArgumentCase{"cookie_as_a_number", arguments(42),
                     invalid("cookie", "invalid type: integer `42`" + kCookieExpected)},
        ArgumentCase{"cookie_null", arguments(nullptr),
                     invalid("cookie", "invalid type: null" + kCookieExpected)},
        ArgumentCase{"cookie_empty", arguments(""),
                     invalid("cookie", "invalid value: string \"\"" + kCookieExpected)},
        ArgumentCase{"cookie_signed", arguments("+42"),
                     invalid("cookie", "invalid value: string \"+42\"" + kCookieExpected)},
        ArgumentCase{"cookie_with_a_letter", arguments("42a"),
                     invalid("cookie", "invalid value: string \"42a\"" + kCookieExpected)},
        ArgumentCase{
            "cookie_past_64_bits", arguments("18446744073709551616"),
            invalid("cookie", "invalid value: string \"18446744073709551616\"" + kCookieExpected)},
        // Well-formed, but no connection to close: refused before any look.
        ArgumentCase{"udp", with(arguments(), "protocol", "UDP"), std::string(kNotAConnection)},
        ArgumentCase{"no_remote_end", with(arguments(), "remote_address", nullptr),
                     std::string(kNotAConnection)}),
    [](const auto& info) { return std::string(info.param.name); });

// Both errors are errno values handed to the fake table, with 0 for no failure. destroy_asked
// tells whether the request should get as far as the kernel's destroy, whatever that then answers.
struct RefusalCase {
  const char* name;
  json arguments;
  int listing_error;
  int destroy_error;
  Answer answer;
  bool destroy_asked;
};

class CloseConnectionRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CloseConnectionRefusalTest, SaysWhyTheKernelDidNotClose) {
  const RefusalCase& c = GetParam();
  FakeProcessTable processes;
  FakeRunner runner;
  RecordingSignaller signaller;
  FakeSocketTable sockets;
  sockets.before = {connection_socket()};
  sockets.error = c.listing_error;
  sockets.destroy_error = c.destroy_error;
  Platform platform{processes, runner, signaller, sockets};
  asio::thread_pool pool{1};
  Dispatcher dispatcher(pool, platform);
  EXPECT_EQ(call(dispatcher, "close_connection", c.arguments), c.answer);
  if (c.destroy_asked) {
    // With the kernel's own identity of it, not one rebuilt from the texts.
    EXPECT_EQ(sockets.destroyed, std::vector{*connection_socket().identity});
  } else {
    EXPECT_TRUE(sockets.destroyed.empty());
  }
}

// A socket must match by cookie and by addresses: cookie 7 finds nothing, and the right cookie
// with remote port 444 instead of 443 is refused too, both without a destroy. ESTALE from the
// destroy itself gives the same answer as a socket that was not found. An errno without a message
// of its own, such as ENOMEM, is reported with the system's text and number.
INSTANTIATE_TEST_SUITE_P(
    Refusals, CloseConnectionRefusalTest,
    ::testing::Values(
        RefusalCase{"closed", arguments(), 0, 0, resolved("true"), true},
        RefusalCase{"no_socket_with_that_cookie", arguments("7"), 0, 0,
                    rejected_with(kConnectionGone), false},
        RefusalCase{"cookie_now_on_other_addresses",
                    with(arguments(), "remote_address", "10.0.0.9:444"), 0, 0,
                    rejected_with(kConnectionGone), false},
        RefusalCase{"no_rights", arguments(), 0, EPERM, rejected_with(kNeedsAdministrator), true},
        RefusalCase{"kernel_without_destroy", arguments(), 0, EOPNOTSUPP,
                    rejected_with(kNoKernelSupport), true},
        RefusalCase{"gone_between_look_and_close", arguments(), 0, ESTALE,
                    rejected_with(kConnectionGone), true},
        RefusalCase{"kernel_without_socket_lists", arguments(), EPROTONOSUPPORT, 0,
                    rejected_with(kNoKernelSupport), false},
        RefusalCase{"other_failure", arguments(), 0, ENOMEM,
                    rejected_with("Failed to close the connection: Cannot allocate memory (os "
                                  "error 12)"),
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// A child process running `body` with two pipes: it reports single bytes
// to the test and takes single-byte orders from it. Killed when it goes.
class ForkedChild {
 public:
  using Body = std::function<void(int report, int orders)>;

  // The child is a copy of a process that may already run pool threads, and fork copies only the
  // calling thread. A lock held by another thread at that moment stays locked in the child, so a
  // body should keep to plain system calls.
  explicit ForkedChild(const Body& body) {
    int reports[2];
    int orders[2];
    if (::pipe(reports) != 0 || ::pipe(orders) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(reports[0]);
      ::close(orders[1]);
      // A body that returns is followed by _exit, not by a return into the test: the child must
      // not run the rest of the test, its destructors or the exit handlers it copied from the
      // parent.
      body(reports[1], orders[0]);
      ::_exit(0);
    }
    ::close(reports[1]);
    ::close(orders[0]);
    reports_ = reports[0];
    orders_ = orders[1];
  }
  ~ForkedChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(reports_);
    ::close(orders_);
  }
  // A copy would kill, reap and close a second time, by then perhaps a pid or a descriptor number
  // that belongs to something else.
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return pid_; }

  // The next byte the child reported, or '\0' when none came within `limit`.
  char next_report(int limit_ms = 5000) const {
    pollfd ready{reports_, POLLIN, 0};
    // A child that has ended also makes the pipe ready, but then read returns 0. The caller gets
    // '\0' for that as well as for a timeout and cannot tell the two apart.
    if (::poll(&ready, 1, limit_ms) != 1) return '\0';
    char byte = '\0';
    return ::read(reports_, &byte, 1) == 1 ? byte : '\0';
  }

  // The assertion needs a function that returns void. When it fails it leaves only this function,
  // and the calling test goes on.
  void order(char byte) const { ASSERT_EQ(::write(orders_, &byte, 1), 1); }

 private:
  pid_t pid_ = -1;
  int reports_ = -1;
  int orders_ = -1;
};

// Runs in the child, where a failed gtest assertion would not reach the test's process. So a
// failed write ends the child, and the test notices by the report that does not come.
void report(int fd, char byte) {
  if (::write(fd, &byte, 1) != 1) ::_exit(1);
}

// Blocks until the connection ends, by the peer or by the kernel.
void read_until_end(int fd) {
  char buffer[256];
  // Stops on 0, when the peer closed, and on -1 alike, when the connection was reset or the socket
  // destroyed. So the loop ends at both ends of a connection that the kernel closes.
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Accepts a connection, reports 'A', reports 'E' when it ends; again and again.
void serve(int listener, int report_fd, int /*orders*/) {
  for (;;) {
    // The listener was opened before the fork and is inherited. One connection is served at a
    // time: the next accept waits until the current connection has ended.
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) ::_exit(1);
    report(report_fd, 'A');
    read_until_end(connection);
    report(report_fd, 'E');
    ::close(connection);
  }
}

// Connects to `port`, reports 'C', reports 'E' when the connection ends;
// on the order 'R' connects again from the same port.
void connect_again_and_again(std::uint16_t port, int report_fd, int orders) {
  // Zero lets the kernel choose a port in the first round. The choice is read back after bind and
  // used again in later rounds: if the first round got 40000, the second binds 40000 too. Both
  // connections then have the same addresses and ports, and only the cookie tells them apart.
  std::uint16_t own_port = 0;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets a later round bind the port again while an earlier connection on it may still linger in
    // the kernel.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(own_port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    own_port = ntohs(address.sin_port);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    report(report_fd, 'C');
    read_until_end(fd);
    report(report_fd, 'E');
    ::close(fd);
    char order = '\0';
    // Waiting here also keeps the process alive after its connection has ended, which the test
    // checks. End of file or any byte other than 'R' ends the child.
    if (::read(orders, &order, 1) != 1 || order != 'R') ::_exit(0);
  }
}

// tidewatch-invoke's answer line for close_connection, run as `nobody`.
std::string close_as_nobody(const json& connection) {
  // A separate process gives up root, because the test itself still needs it afterwards. The JSON
  // sits in single quotes for the shell, which works because its strings hold only a protocol
  // name, addresses and digits, and no single quote.
  const std::string line = "setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                           std::string(TIDEWATCH_INVOKE_PATH) + " close_connection '" +
                           connection.dump() + "'";
  FILE* pipe = ::popen(line.c_str(), "r");
  std::string output;
  std::array<char, 4096> buffer{};
  while (const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    output.append(buffer.data(), count);
  }
  ::pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

class RealCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so without root no socket is opened and no
    // child is started.
    if (::geteuid() != 0) GTEST_SKIP() << "closing a connection needs CAP_NET_ADMIN";
  }

  // The server's end of its connection as the real scan lists it, as the
  // page would hand it to close_connection.
  json server_end(pid_t server, std::uint16_t port) {
    const Answer answer = call(dispatcher_, "get_port_info");
    EXPECT_EQ(answer.outcome, Outcome::resolved) << answer.json;
    for (const auto& record : json::parse(answer.json)) {
      // The listening socket has the same process and the same local address as the accepted
      // connection. Asking for a remote address that is a string leaves the listener out.
      if (record.at("pid") == server && record.at("remote_address").is_string() &&
          record.at("local_address") == "127.0.0.1:" + std::to_string(port)) {
        return {{"protocol", record.at("protocol")},
                {"local_address", record.at("local_address")},
                {"remote_address", record.at("remote_address")},
                {"cookie", record.at("cookie")}};
      }
    }
    // ASSERT macros cannot be used in a function that returns a value. The null returned below is
    // why callers first check is_object().
    ADD_FAILURE() << "no record of the server's connection";
    return nullptr;
  }

  // Must stay declared before the dispatcher, which is built on it: members are created in this
  // order and destroyed in reverse.
  asio::thread_pool pool_{2};
  Dispatcher dispatcher_{pool_, system_platform()};
};

TEST_F(RealCloseTest, ClosesOneConnectionAndNeitherProcessNorANewerConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still zero here, so the kernel picks a free one, which getsockname reads back
  // after listen.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::uint16_t port = ntohs(address.sin_port);
  // SOCK_CLOEXEC acts only on exec, so the forked server keeps the listener. The fork has to come
  // before the close below.
  ForkedChild server([listener](int report_fd, int orders) { serve(listener, report_fd, orders); });
  // Only the server holds it from here on.
  ::close(listener);
  // Started only once the socket is listening, so its connect is not refused even if the server
  // has not reached accept yet.
  ForkedChild client(
      [port](int report_fd, int orders) { connect_again_and_again(port, report_fd, orders); });
  // Both reports are needed before the scan. The client's connect can return before the server has
  // accepted, and until then the server process holds no descriptor for the connection by which a
  // scan could find it.
  ASSERT_EQ(client.next_report(), 'C');
  ASSERT_EQ(server.next_report(), 'A');

  const json first = server_end(server.pid(), port);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(call(dispatcher_, "close_connection", first), resolved("true"));
  // The client's end got the reset; the server's end was destroyed.
  EXPECT_EQ(client.next_report(), 'E');
  // The server reports the end from inside its own loop, so this byte also shows that the process
  // outlived its socket.
  EXPECT_EQ(server.next_report(), 'E');
  EXPECT_TRUE(process_runs(server.pid()));
  EXPECT_TRUE(process_runs(client.pid()));

  // The same ports again: a new connection, which the old cookie must miss.
  client.order('R');
  ASSERT_EQ(client.next_report(), 'C');
  ASSERT_EQ(server.next_report(), 'A');
  const json second = server_end(server.pid(), port);
  ASSERT_TRUE(second.is_object());
  // Proves that the client did get its old port back. Otherwise the old arguments could miss the
  // new connection by address, and the refusal below would say nothing about the cookie.
  ASSERT_EQ(second.at("remote_address"), first.at("remote_address"));
  ASSERT_NE(second.at("cookie"), first.at("cookie"));
  EXPECT_EQ(call(dispatcher_, "close_connection", first), rejected_with(kConnectionGone));
  // Silence is the pass here, since an 'E' would mean that the connection ended. The wait is short
  // because a passing run spends all of it.
  EXPECT_EQ(client.next_report(200), '\0') << "the newer connection was closed";

  // An ordinary user may see it but not close it.
  EXPECT_EQ(close_as_nobody(second), "reject " + json(kNeedsAdministrator).dump());
  EXPECT_EQ(client.next_report(200), '\0') << "closed without the rights";
  // Equal down to the cookie, so this is still the same socket and not a later one on the same
  // ports.
  EXPECT_EQ(server_end(server.pid(), port), second);
}

}  // namespace
}  // namespace tidewatch::testing
