// `tidewatch --port N`, the real binary, against real sockets this test holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct AppOutput {
  // Stays -1 when the shell that ran the program did not exit normally.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `tidewatch ARGS` through the shell with no display, as `prefix`
// (setpriv ..., env ...) says, and collects both streams.
AppOutput run_app(const std::string& arguments, const std::string& prefix = "") {
  // popen passes on standard output only, so standard error goes through a file. The pid in its
  // name keeps test processes running side by side apart.
  const std::string err_file =
      ::testing::TempDir() + "tidewatch-terminal-err-" + std::to_string(::getpid());
  // The shell parses the whole line and nothing is quoted here, so `prefix` may open a quote that
  // `arguments` closes. The prefix follows env's own options, so it can set NO_COLOR again after
  // -u has removed it.
  const std::string line = "env -u DISPLAY -u WAYLAND_DISPLAY -u NO_COLOR " + prefix + " " +
                           TIDEWATCH_APP_PATH + " " + arguments + " 2>" + err_file;
  AppOutput run;
  FILE* pipe = ::popen(line.c_str(), "r");
  std::array<char, 4096> buffer{};
  // Read to the end before pclose: closing the pipe earlier could end the program in the middle of
  // its output.
  while (const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
    run.out.append(buffer.data(), count);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // pclose has waited for the shell, so the file is complete by now.
  std::ifstream err(err_file);
  run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  ::unlink(err_file.c_str());
  return run;
}

// A loopback socket closed on exec, so the shells and programs the test
// starts do not hold it too.
class Socket {
 public:
  // Port 0 lets the kernel choose. A failure does not throw but shows in ok(), so a test can carry
  // on where there is no IPv6.
  Socket(int family, int type, std::uint16_t port) : fd_(::socket(family, type | SOCK_CLOEXEC, 0)) {
    if (family == AF_INET) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (bound_ && type == SOCK_STREAM) bound_ = ::listen(fd_, 4) == 0;
  }
  // Takes over a descriptor made elsewhere, such as an accepted connection, and closes it in the
  // end. Here bound_ says only that the descriptor is valid.
  explicit Socket(int fd) : fd_(fd), bound_(fd >= 0) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return fd_ >= 0 && bound_; }
  int fd() const { return fd_; }
  // Asked of the kernel at each call, because a client socket gets its port only when it connects.
  std::uint16_t port() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // The port sits at the same offset in sockaddr_in and sockaddr_in6, so one cast serves both
    // families.
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }

 private:
  int fd_;
  bool bound_ = false;
};

// Splits each line at runs of white space, so column widths don't matter, but a heading of two
// words becomes two fields.
std::vector<std::vector<std::string>> table_rows(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    rows.emplace_back(std::istream_iterator<std::string>(fields),
                      std::istream_iterator<std::string>());
  }
  return rows;
}

TEST(TerminalAnswerTest, ListsTheSocketsBoundToThePortListenersFirst) {
  const Socket listener(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = listener.port();
  const std::string p = std::to_string(port);
  // A connection to the listener: the accepted end holds the port, the
  // client's end (whose far port is the same number) does not.
  const Socket client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // An accepted socket does not take close-on-exec from its listener, so it has to be asked for
  // here.
  const Socket accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.ok());
  const std::string client_address = "127.0.0.1:" + std::to_string(client.port());
  // The same port number can be bound again because the address family differs here, and the
  // protocol on the next line.
  const Socket listener6(AF_INET6, SOCK_STREAM, port);
  const Socket udp(AF_INET, SOCK_DGRAM, port);
  ASSERT_TRUE(udp.ok());

  const std::string pid = std::to_string(::getpid());
  // The rows in the order the program must print them: listeners, then the UDP socket, then the
  // connection. The client's own end is left out, as its local port is another one.
  std::vector<std::vector<std::string>> expected = {{"TCP", "127.0.0.1:" + p, "-", "LISTEN", pid}};
  if (listener6.ok()) {
    expected.push_back({"TCP6", "[::1]:" + p, "-", "LISTEN", pid});
  } else {
    ADD_FAILURE() << "no IPv6 loopback here: the IPv6 listener is not checked";
  }
  expected.push_back({"UDP", "127.0.0.1:" + p, "-", "UNKNOWN", pid});
  expected.push_back({"TCP", "127.0.0.1:" + p, client_address, "ESTABLISHED", pid});

  const AppOutput table = run_app("--port " + p);
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, "");
  EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << "colour on a pipe";
  auto rows = table_rows(table.out);
  // One row more for the heading. The assertion stops the test here if rows are missing, so the
  // indexing below stays in range.
  ASSERT_EQ(rows.size(), expected.size() + 1) << table.out;
  // Seven columns read as nine words, since both address headings have two.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"PROTO", "LOCAL", "ADDRESS", "REMOTE", "ADDRESS",
                                               "STATE", "PID", "PROCESS", "SUPERVISOR"}));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    rows[i + 1].resize(5);  // the process name is the test's, cut as the kernel cuts it
    EXPECT_EQ(rows[i + 1], expected[i]) << table.out;
  }

  // Also tries the other spelling, with an equals sign and the options in the other order.
  const AppOutput json = run_app("--json --port=" + p);
  EXPECT_EQ(json.status, 0) << json.err;
  const auto records = nlohmann::json::parse(json.out);
  ASSERT_TRUE(records.is_array());
  ASSERT_EQ(records.size(), expected.size()) << json.out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& record = records[i];
    EXPECT_EQ(record.at("local_address"), expected[i][1]);
    EXPECT_EQ(record.at("state"), expected[i][3]);
    EXPECT_EQ(record.at("pid"), ::getpid());
    EXPECT_EQ(record.at("family"), expected[i][0] == "TCP6" ? "IPv6" : "IPv4");
    EXPECT_TRUE(record.contains("command") && record.contains("start_time")) << record.dump();
  }
  EXPECT_EQ(records.back().at("remote_address"), client_address);
  // The record of a connection carries the far end's port, as the commands give it.
  EXPECT_EQ(records.back().at("port"), client.port());
}

TEST(TerminalAnswerTest, ColoursOnlyATerminalWithoutNoColor) {
  const Socket listener(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(listener.ok());
  const std::string p = std::to_string(listener.port());
  if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1)";
  // script(1) gives the program a terminal of its own.
  const AppOutput coloured = run_app("--port " + p + "' /dev/null", "script -qec '");
  EXPECT_EQ(coloured.status, 0) << coloured.err;
  EXPECT_NE(coloured.out.find("\x1b[32mLISTEN\x1b[0m"), std::string::npos) << coloured.out;
  const AppOutput plain = run_app("--port " + p + "' /dev/null", "NO_COLOR=1 script -qec '");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("LISTEN"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
}

// A port nothing holds on any address now: the kernel picks a port for a
// bind to the any address only where no other bind to it conflicts, which
// a loopback bind's pick does not promise on a machine that holds other
// addresses' sockets (127.1.0.1:P leaves 127.0.0.1:P free).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

TEST(TerminalAnswerTest, AFreePortExitsWithOne) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  const AppOutput table = run_app("--port " + p);
  EXPECT_EQ(table.status, 1) << table.err;
  EXPECT_EQ(table.out, "nothing holds port " + p + "\n");
  EXPECT_EQ(table.err, "");
  const AppOutput json = run_app("--port " + p + " --json");
  EXPECT_EQ(json.status, 1) << json.err;
  EXPECT_EQ(json.out, "[]\n");
}

TEST(TerminalAnswerTest, AnOrdinaryUserLearnsThatAnotherUsersProcessHoldsThePort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const Socket root_listener(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(root_listener.ok());
  const std::string p = std::to_string(root_listener.port());
  const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups";

  const AppOutput table = run_app("--port " + p, as_nobody);
  EXPECT_EQ(table.status, 0) << table.err;
  // Then the line that says what keeps a server from binding it: the same
  // socket, seen from the binds tried.
  EXPECT_EQ(table.out, "port " + p +
                           " (TCP, user root): held by another user's process (run as "
                           "administrator to see which)\nA server cannot bind " +
                           p +
                           " now: a socket of user root holds it (another user's process: run "
                           "as administrator to see which)\n");

  const AppOutput json = run_app("--json --port " + p, as_nobody);
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_NE(json.err.find("held by another user's process"), std::string::npos) << json.err;
}

}  // namespace
