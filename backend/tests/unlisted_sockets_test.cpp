// Sockets the kernel lists against those lsof could attribute, on the real
// machine: our own listener, and a root listener seen by an ordinary user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/commands.hpp"
#include "platform/user_name.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

// Opens real loopback sockets and checks how three answers describe them: the kernel's socket
// list, the port scan's records, and the unlisted sockets. The first tests call the library in
// this process, so the sockets belong to the process doing the scan. The last test runs as root
// and starts a helper program as nobody, then reads its JSON answer, so that the viewer and the
// owner differ. In each case the sockets are opened before the list is taken and stay open until
// it has been.
std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(RealSocketTableTest, ListsOurListenerUnderTheIdLsofGivesIt) {
  LoopbackSocket tcp(SOCK_STREAM);
  LoopbackSocket udp(SOCK_DGRAM);
  const auto kernel = system_socket_table().list_sockets();
  ASSERT_TRUE(kernel.has_value()) << kernel.error().describe();
  const auto ports = scan_ports(system_process_table(), system_program_runner());
  ASSERT_TRUE(ports.has_value()) << ports.error();

  for (const auto& [protocol_binding, port_binding, state] :
       {std::tuple{"TCP", tcp.port(), "LISTEN"}, std::tuple{"UDP", udp.port(), "UNKNOWN"}}) {
    // Copies: clang before 16 cannot capture structured bindings in a lambda.
    const std::string protocol = protocol_binding;
    const auto port = port_binding;
    // Protocol and full address are matched together, since TCP and UDP number their ports
    // separately and another loopback address may use the same port.
    const auto in_kernel = std::find_if(kernel->begin(), kernel->end(), [&](const KernelSocket& s) {
      return s.protocol == protocol && s.local_address == loopback(port);
    });
    ASSERT_NE(in_kernel, kernel->end()) << protocol << " " << port;
    EXPECT_EQ(in_kernel->port, port);
    EXPECT_EQ(in_kernel->state, state);
    EXPECT_EQ(in_kernel->remote_address, std::nullopt);
    EXPECT_EQ(in_kernel->uid, ::geteuid());
    EXPECT_EQ(in_kernel->owner, user_name(::geteuid()));

    const auto listed = std::find_if(ports->begin(), ports->end(), [&](const PortInfo& record) {
      // The pid is part of the match: a record with the right port but another process's pid would
      // not show that the scan attributed the socket to us.
      return record.pid == static_cast<Pid>(::getpid()) && record.protocol == protocol &&
             record.port == port;
    });
    ASSERT_NE(listed, ports->end());
    EXPECT_EQ(listed->local_address, in_kernel->local_address);
    // The two lists are read separately, so equal ids are what tie a scan record to the kernel's
    // entry for the same socket.
    EXPECT_EQ(listed->socket_id, in_kernel->socket_id);
  }

  SharedScan shared_scan(system_platform());
  const auto unlisted = get_unlisted_sockets(system_platform(), shared_scan);
  ASSERT_TRUE(unlisted.has_value()) << unlisted.error();
  // Other programs' sockets may rightly appear here, so only our two addresses are ruled out; an
  // empty list passes.
  for (const UnlistedSocket& socket : *unlisted) {
    EXPECT_NE(socket.local_address, loopback(tcp.port())) << "our own listener is listed";
    EXPECT_NE(socket.local_address, loopback(udp.port())) << "our own socket is listed";
  }
}

// TCP comes from one dump of both families where the kernel allows it; the
// list still gives each socket its own family, IPv4's sockets first.
TEST(RealSocketTableTest, ListsTcpOfBothFamiliesIpv4First) {
  LoopbackSocket ipv4(SOCK_STREAM);
  const int ipv6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ipv6, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  // sin6_port is still zero, so the kernel picks a free port; getsockname below overwrites address
  // with the one it chose.
  if (::bind(ipv6, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(ipv6);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(::listen(ipv6, 1), 0);
  ASSERT_EQ(::getsockname(ipv6, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string ipv6_local = "[::1]:" + std::to_string(ntohs(address.sin6_port));

  // Listed while the IPv6 socket is open, then closed before the next assertions, because a
  // failing ASSERT returns at once and would leave the descriptor open.
  const auto kernel = system_socket_table().list_sockets();
  ::close(ipv6);
  ASSERT_TRUE(kernel.has_value()) << kernel.error().describe();
  const auto find = [&](const std::string& local) {
    return std::find_if(kernel->begin(), kernel->end(), [&](const KernelSocket& s) {
      return s.protocol == "TCP" && s.local_address == local;
    });
  };
  const auto in_ipv4 = find(loopback(ipv4.port()));
  const auto in_ipv6 = find(ipv6_local);
  ASSERT_NE(in_ipv4, kernel->end());
  ASSERT_NE(in_ipv6, kernel->end());
  EXPECT_EQ(in_ipv4->family, "IPv4");
  EXPECT_EQ(in_ipv6->family, "IPv6");
  EXPECT_EQ(in_ipv6->state, "LISTEN");
  const auto first_tcp6 = std::find_if(kernel->begin(), kernel->end(), [](const KernelSocket& s) {
    return s.protocol == "TCP" && s.family == "IPv6";
  });
  // Everything from the first IPv6 TCP entry on must hold no IPv4 TCP entry: v4, v4, v6 passes,
  // while v4, v6, v4 fails. UDP entries are ignored wherever they stand. The check is not vacuous,
  // since in_ipv6 was found above.
  EXPECT_TRUE(std::none_of(first_tcp6, kernel->end(), [](const KernelSocket& s) {
    return s.protocol == "TCP" && s.family == "IPv4";
  }));
}

TEST(UserNameTest, NamesKnownUsersAndNumbersUnknownOnes) {
  EXPECT_EQ(user_name(0), "root");
  // 2^32 - 2, which as a signed 32-bit number would print as -2; the expected text is the unsigned
  // decimal. It relies on no account having this id.
  EXPECT_EQ(user_name(4294967294U), "4294967294");
}

// tidewatch-invoke's answer to `command`, run as the user `nobody`.
nlohmann::json invoke_as_nobody(const std::string& command) {
  // Changing the user needs root. --clear-groups drops the supplementary groups too, which would
  // otherwise be inherited from root.
  const std::string line = "setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                           std::string(TIDEWATCH_INVOKE_PATH) + " " + command;
  FILE* pipe = ::popen(line.c_str(), "r");
  std::string output;
  std::array<char, 4096> buffer{};
  while (const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), count);
  ::pclose(pipe);
  const std::string resolved = "resolve ";
  // The prefix, not the exit status, decides success. On anything else the returned nullptr
  // becomes a JSON null, so the caller's is_array assertion stops the test.
  if (!output.starts_with(resolved)) {
    ADD_FAILURE() << command << " as nobody: " << output;
    return nullptr;
  }
  return nlohmann::json::parse(output.substr(resolved.size()));
}

// Our network namespace's inode, as the commands write it.
std::string own_netns() {
  char link[64] = {};
  // readlink writes no terminator; the zeroed array and the one byte held back keep the text
  // terminated.
  if (::readlink("/proc/self/ns/net", link, sizeof link - 1) <= 0) return {};
  const std::string text(link);  // "net:[4026531840]"
  // Drops the five characters "net:[" and the final "]": the 16 characters of the example leave 16
  // - 6 = 10 digits.
  return text.substr(5, text.size() - 6);
}

TEST(OtherUsersSocketsTest, AnOrdinaryUserSeesARootListenerOnlyAsUnlisted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
  LoopbackSocket root_listener(SOCK_STREAM);
  const std::string address = loopback(root_listener.port());

  const nlohmann::json ports = invoke_as_nobody("get_port_info");
  ASSERT_TRUE(ports.is_array());
  for (const auto& record : ports) {
    EXPECT_NE(record.at("local_address"), address) << "lsof as nobody listed root's listener";
  }

  const nlohmann::json unlisted = invoke_as_nobody("get_unlisted_sockets");
  ASSERT_TRUE(unlisted.is_array());
  const auto found = std::find_if(unlisted.begin(), unlisted.end(), [&](const auto& socket) {
    return socket.at("local_address") == address && socket.at("protocol") == "TCP";
  });
  ASSERT_NE(found, unlisted.end()) << unlisted.dump();
  // Compares the whole object, so a missing or additional field fails as well, and remote_address
  // must be present as null. The netns is ours because the helper inherits this process's network
  // namespace.
  EXPECT_EQ(*found, (nlohmann::json{{"port", root_listener.port()},
                                    {"protocol", "TCP"},
                                    {"state", "LISTEN"},
                                    {"local_address", address},
                                    {"remote_address", nullptr},
                                    {"family", "IPv4"},
                                    {"owner", "root"},
                                    {"reason", "other_user"},
                                    {"netns", own_netns()}}));
}

}  // namespace
}  // namespace tidewatch::testing
