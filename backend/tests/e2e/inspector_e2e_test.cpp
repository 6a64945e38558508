// End-to-end: the inspector variables a user's environment may carry open no
// inspector of the page. WebKit reads them once per process, with the first
// web view, so this test has a program of its own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "app_run.hpp"

namespace tidewatch {
namespace {

using testing::AppRun;

// A loopback port that nothing listens on now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// What `ss -tln` lists: the machine's listening TCP sockets.
std::string listening_sockets() {
  std::unique_ptr<FILE, int (*)(FILE*)> ss(::popen("ss -tln", "r"), ::pclose);
  if (!ss) throw std::runtime_error("cannot run ss");
  std::string text;
  char buffer[4096];
  while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, ss.get())) {
    text.append(buffer, count);
  }
  return text;
}

TEST(InspectorE2ETest, InspectorVariablesOpenNoPort) {
  const std::string server = "127.0.0.1:" + std::to_string(free_port());
  const std::string http_server = "127.0.0.1:" + std::to_string(free_port());
  ::setenv("WEBKIT_INSPECTOR_SERVER", server.c_str(), 1);
  ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", http_server.c_str(), 1);

  AppRun app;
  ASSERT_TRUE(app.wait_for_page());
  EXPECT_EQ(app.evaluate("return typeof window.tidewatch.invoke"), "function");
  const std::string listening = listening_sockets();
  ASSERT_NE(listening.find("LISTEN"), std::string::npos) << listening;
  EXPECT_EQ(listening.find(server + " "), std::string::npos) << listening;
  EXPECT_EQ(listening.find(http_server + " "), std::string::npos) << listening;
  // Nor do they reach the processes the window starts.
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_SERVER"), nullptr);
  EXPECT_EQ(std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER"), nullptr);
}

}  // namespace
}  // namespace tidewatch
