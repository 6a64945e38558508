// End-to-end: a real loopback connection, listed by the real window with what
// it moved, and closed from its row through the page's own buttons. The
// process that holds it (this test) lives on, its listener stays listed, and
// the other end sees the connection end.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_run.hpp"

namespace tidewatch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AppRun;
using testing::spin_until;

constexpr std::size_t kMoved = 64 * 1024;

std::string error_text(int number) { return std::strerror(number); }

sockaddr_in loopback(in_port_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("getsockname: " + error_text(errno));
  return ntohs(address.sin_port);
}

// A listener and one connection to it, both ends in this process, with
// kMoved bytes sent from the accepted end and read by the connecting one.
class LoopbackConnection {
 public:
  LoopbackConnection() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0)
      throw std::runtime_error("cannot listen on the loopback interface: " + error_text(errno));
    server_port_ = local_port(listener_);
    client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = loopback(static_cast<in_port_t>(server_port_));
    if (client_ < 0 || connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect: " + error_text(errno));
    server_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (server_ < 0) throw std::runtime_error("cannot accept: " + error_text(errno));
    client_port_ = local_port(client_);

    const std::vector<char> data(kMoved, 'x');
    std::vector<char> received(kMoved);
    std::size_t sent = 0;
    std::size_t read = 0;
    while (read < kMoved) {
      if (sent < kMoved) {
        const ssize_t count = send(server_, data.data() + sent, kMoved - sent, MSG_DONTWAIT);
        if (count > 0) sent += static_cast<std::size_t>(count);
      }
      const ssize_t count = recv(client_, received.data() + read, kMoved - read, MSG_DONTWAIT);
      if (count > 0) read += static_cast<std::size_t>(count);
      if (count == 0) throw std::runtime_error("the connection ended early");
    }
  }
  ~LoopbackConnection() {
    for (const int fd : {client_, server_, listener_})
      if (fd >= 0) close(fd);
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  std::string server_end() const { return "127.0.0.1:" + std::to_string(server_port_); }
  std::string client_end() const { return "127.0.0.1:" + std::to_string(client_port_); }

  // True once the connecting end reads the end of the connection: the reset
  // the kernel sends when it destroys the other end, or an orderly end.
  bool client_sees_end(std::chrono::milliseconds timeout) const {
    pollfd wanted{client_, POLLIN, 0};
    if (poll(&wanted, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char byte = 0;
    const ssize_t count = recv(client_, &byte, 1, MSG_DONTWAIT);
    return count == 0 || (count < 0 && errno == ECONNRESET);
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  int server_ = -1;
  int server_port_ = 0;
  int client_port_ = 0;
};

// Page script that finds the row whose Address cell reads `address`, after
// narrowing the table to it with the search (only rows near the view are drawn).
std::string row_lookup(const std::string& search, const std::string& address) {
  return "const search = document.getElementById('searchInput');\n"
         "if (search.value !== '" +
         search + "') { search.value = '" + search +
         "'; search.dispatchEvent(new Event('input')); }\n"
         "const row = Array.from(document.querySelectorAll('#portTableBody tr')).find((row) =>"
         " row.cells[5].textContent === '" +
         address + "');\n";
}

TEST(CloseConnection, ClosingARowsConnectionFromThePageEndsItAndNotItsProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "closing a connection needs CAP_NET_ADMIN";
  LoopbackConnection connection;
  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  ASSERT_TRUE(app.reload_quiet());

  const std::string search = connection.server_end();
  const std::string server_row =
      row_lookup(search, connection.server_end() + " → " + connection.client_end());
  const std::string client_row =
      row_lookup(search, connection.client_end() + " → " + connection.server_end());
  const std::string listener_row = row_lookup(search, connection.server_end());
  ASSERT_TRUE(spin_until(
      [&] {
        return app.evaluate(server_row + R"(
          const refresh = document.getElementById('refreshBtn');
          if (!row && !refresh.disabled) refresh.click();
          return row ? 'listed' : 'waiting')") == "listed";
      },
      120s))
      << "no row for the connection " << connection.server_end() << " → "
      << connection.client_end();

  const auto traffic = [&](const std::string& lookup) {
    return app.evaluate_json(lookup + R"(
      const [sent, received] = row.querySelectorAll('td.traffic');
      return JSON.stringify({ sent: sent.textContent, received: received.textContent,
        sentTitle: sent.title,
        close: row.querySelector('.close-connection-btn') !== null });
    )");
  };
  const json server = traffic(server_row);
  EXPECT_EQ(server["sent"], "64 KiB");
  EXPECT_EQ(server["received"], "0 B");
  // The rate part depends on whether a second load was needed to list the row.
  EXPECT_TRUE(server["sentTitle"].get<std::string>().starts_with("65,536 bytes · "))
      << server["sentTitle"];
  EXPECT_EQ(server["close"], true);
  EXPECT_EQ(traffic(client_row)["received"], "64 KiB");
  EXPECT_EQ(traffic(listener_row)["close"], false) << "a listener has no connection to close";

  const json dialog = app.evaluate_json(server_row + R"(
    row.querySelector('.close-connection-btn').click();
    const text = (id) => document.getElementById(id).textContent;
    return JSON.stringify({ open: !document.getElementById('closeConnectionModal').classList.contains('hidden'),
      local: text('closeConnectionLocal'), remote: text('closeConnectionRemote'), pid: text('closeConnectionPid') });
  )");
  EXPECT_EQ(dialog, json({{"open", true},
                          {"local", connection.server_end()},
                          {"remote", connection.client_end()},
                          {"pid", std::to_string(getpid())}}));

  ASSERT_EQ(app.evaluate(
                "document.getElementById('confirmCloseConnectionBtn').click(); return 'confirmed'"),
            "confirmed");
  ASSERT_TRUE(spin_until(
      [&] {
        return app.evaluate("return document.getElementById('noticeBar').className") !=
               "notice hidden";
      },
      60s));
  const json notice = app.evaluate_json(R"(
    return JSON.stringify({ type: document.getElementById('noticeBar').className,
      text: document.getElementById('noticeText').textContent });
  )");
  ASSERT_EQ(notice["type"], "notice notice-info") << notice["text"];
  EXPECT_TRUE(connection.client_sees_end(5s)) << "the other end did not see the connection end";

  // The reload that follows drops the closed connection's row; the same
  // process's listener is still there.
  EXPECT_TRUE(spin_until(
      [&] {
        return app.evaluate(
                   server_row +
                   "return String(!row && !document.getElementById('refreshBtn').disabled)") ==
               "true";
      },
      60s))
      << "the closed connection is still listed";
  EXPECT_EQ(app.evaluate(listener_row + "return String(Boolean(row))"), "true");
  EXPECT_EQ(app.evaluate("return document.getElementById('statusDot').className"),
            "status-dot status-ready");
}

}  // namespace
}  // namespace tidewatch
