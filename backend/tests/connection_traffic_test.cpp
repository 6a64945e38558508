// What the kernel counts for each connection, through the real scan: real
// loopback connections, IPv4 and IPv4-mapped IPv6, a megabyte sent one way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "page_call/dispatcher.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

constexpr std::size_t kMegabyte = 1024 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Without a copy there is no implicit move either, so a descriptor that has to be handed on is
  // held through a unique_ptr.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Gives the port in host byte order. The family stored in the address decides which of the two
// layouts is read.
std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A connected pair on loopback: `family` AF_INET, or AF_INET6 on a
// dual-stack listener reached at ::ffff:127.0.0.1, which the kernel keeps
// as IPv6 sockets with IPv4-mapped addresses.
struct Connection {
  std::unique_ptr<Fd> sender;
  std::unique_ptr<Fd> receiver;
};

// Binds to port zero so that the kernel picks a free port, reads the port back, then turns the
// same address structure into the target of the connect.
Connection connect_on_loopback(int family) {
  Fd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *in;
  } else {
    // Set before bind, so that IPv4 peers are accepted even where the system default makes IPv6
    // sockets IPv6 only.
    const int no = 0;
    ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    size = sizeof *in6;
  }
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  const std::uint16_t port = local_port(listener.get());
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6->sin6_addr);
    in6->sin6_port = htons(port);
  }
  Connection connection;
  connection.sender = std::make_unique<Fd>(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // One thread can connect before it accepts: the kernel completes the handshake and keeps the
  // connection in the listener's queue until accept4 takes it.
  EXPECT_EQ(::connect(connection.sender->get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  connection.receiver =
      std::make_unique<Fd>(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // The listener closes on return, which leaves the accepted connection untouched.
  return connection;
}

// Sends `total` bytes from one end and reads them all at the other, then
// waits until the sender's kernel has heard the last acknowledgement.
void send_one_way(const Connection& connection, std::size_t total) {
  // Reading needs its own thread. A megabyte may not fit into the socket buffers, and a blocking
  // send would then wait forever for a reader that comes later in the same thread.
  std::thread reader([&] {
    std::vector<char> buffer(64 * 1024);
    std::size_t read = 0;
    while (read < total) {
      const auto count = ::read(connection.receiver->get(), buffer.data(), buffer.size());
      // End of file or an error must end the loop too, or the join below would never return after
      // a broken connection.
      if (count <= 0) break;
      read += static_cast<std::size_t>(count);
    }
  });
  const std::vector<char> block(64 * 1024, 'x');
  for (std::size_t sent = 0; sent < total;) {
    // A connection that broke fails the test with its reason, not with SIGPIPE.
    const auto count = ::send(connection.sender->get(), block.data(),
                              std::min(block.size(), total - sent), MSG_NOSIGNAL);
    if (count <= 0) {
      ADD_FAILURE() << "sending failed after " << sent << " bytes: " << std::strerror(errno);
      ::shutdown(connection.sender->get(), SHUT_WR);  // the reader's end of file
      break;
    }
    sent += static_cast<std::size_t>(count);
  }
  reader.join();
  // Until nothing is left unacknowledged in the sender's queue (TIOCOUTQ
  // is SIOCOUTQ for a socket).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Starts above zero only as a safe start value, since ioctl overwrites it. The loop also ends
  // when ioctl fails or after five seconds, and neither fails the test here: the counters checked
  // later decide.
  int unacknowledged = 1;
  while (::ioctl(connection.sender->get(), TIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class ConnectionTrafficTest : public ::testing::TestWithParam<int> {
 protected:
  nlohmann::json record_of(const nlohmann::json& records, int fd, const char* end) {
    // Both ends belong to this process, so the port tells them apart: the receiver has the
    // listener's port, the sender one of its own. The colon keeps port 443 from matching an
    // address that ends in 10443. Only the end of the text is compared, so the form of the address
    // does not matter.
    const std::string port = ":" + std::to_string(local_port(fd));
    for (const auto& record : records) {
      if (record.at("pid") == ::getpid() && record.at("remote_address").is_string() &&
          record.at("local_address").get<std::string>().ends_with(port)) {
        return record;
      }
    }
    ADD_FAILURE() << "no record of the " << end << " on port" << port;
    // An empty object, not null, because value() with a default throws on null.
    return nlohmann::json::object();
  }

  asio::thread_pool pool_{2};
  Dispatcher dispatcher_{pool_, system_platform()};
};

TEST_P(ConnectionTrafficTest, EachEndCountsWhatItSentAndReceived) {
  const Connection connection = connect_on_loopback(GetParam());
  send_one_way(connection, kMegabyte);
  // Must stay open until the scan has run, so that it is among the records.
  LoopbackSocket udp(SOCK_DGRAM);

  const Answer answer = call(dispatcher_, "get_port_info");
  ASSERT_EQ(answer.outcome, Outcome::resolved) << answer.json;
  const auto records = nlohmann::json::parse(answer.json);

  const auto sender = record_of(records, connection.sender->get(), "sender");
  const auto receiver = record_of(records, connection.receiver->get(), "receiver");
  // The defaults are chosen to fail: a missing counter reads as 0 where much is expected and as a
  // megabyte where little is. The sender's count may exceed the megabyte, and the other direction
  // is only held under 1024 bytes.
  EXPECT_GE(sender.value("bytes_sent", 0ULL), kMegabyte) << sender;
  EXPECT_LT(sender.value("bytes_received", kMegabyte), 1024U) << sender;
  EXPECT_GE(receiver.value("bytes_received", 0ULL), kMegabyte) << receiver;
  EXPECT_LT(receiver.value("bytes_sent", kMegabyte), 1024U) << receiver;
  // Each end is its own socket with a cookie of its own, in decimal.
  for (const auto& record : {sender, receiver}) {
    ASSERT_TRUE(record.contains("cookie") && record.at("cookie").is_string()) << record;
    const std::string cookie = record.at("cookie");
    EXPECT_EQ(cookie.find_first_not_of("0123456789"), std::string::npos) << cookie;
  }
  EXPECT_NE(sender.at("cookie"), receiver.at("cookie"));

  // UDP has no such counters, but the member is there.
  const std::string udp_address = "127.0.0.1:" + std::to_string(udp.port());
  bool udp_seen = false;
  for (const auto& record : records) {
    if (record.at("pid") != ::getpid() || record.at("local_address") != udp_address) continue;
    udp_seen = true;
    EXPECT_TRUE(record.at("bytes_sent").is_null()) << record;
    EXPECT_TRUE(record.at("bytes_received").is_null()) << record;
    EXPECT_TRUE(record.at("cookie").is_string()) << record;
  }
  // Without this check the loop would pass if the scan had listed no UDP socket at all.
  EXPECT_TRUE(udp_seen);
}

INSTANTIATE_TEST_SUITE_P(Families, ConnectionTrafficTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) {
                           return std::string(info.param == AF_INET ? "ipv4" : "ipv4_mapped_ipv6");
                         });

TEST(ReusePortTrafficTest, ListenersSharingAPortEachHaveTheirOwnCookie) {
  std::vector<std::unique_ptr<Fd>> listeners;
  // Zero for the first listener, then the port it was given, so that the second binds the same
  // one. Both need SO_REUSEPORT before bind, or the second bind fails.
  std::uint16_t port = 0;
  for (int i = 0; i < 2; ++i) {
    auto fd = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::bind(fd->get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd->get(), 1), 0);
    port = local_port(fd->get());
    // Kept in the vector so that both sockets are still open when the scan runs.
    listeners.push_back(std::move(fd));
  }
  asio::thread_pool pool{2};
  Dispatcher dispatcher(pool, system_platform());
  const Answer answer = call(dispatcher, "get_port_info");
  ASSERT_EQ(answer.outcome, Outcome::resolved) << answer.json;
  std::vector<std::string> cookies;
  for (const auto& record : nlohmann::json::parse(answer.json)) {
    if (record.at("pid") != ::getpid() ||
        record.at("local_address") != "127.0.0.1:" + std::to_string(port)) {
      continue;
    }
    ASSERT_TRUE(record.at("cookie").is_string()) << record;
    cookies.push_back(record.at("cookie"));
  }
  // Both listeners have the same process and address, so two matching records are expected. The
  // check must stop the test before the indexing below.
  ASSERT_EQ(cookies.size(), 2U);
  EXPECT_NE(cookies[0], cookies[1]);
}

}  // namespace
}  // namespace tidewatch::testing
