// The POSIX layer's own calls: the retry of interrupted system calls and the
// whole-file read built on it, reaching the error paths through real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/posix/files.hpp"
#include "platform/posix/interrupted.hpp"

namespace tidewatch {
namespace {

using namespace std::chrono_literals;

// A call that fails with `errors` in turn, then returns 7.
struct ScriptedCall {
  std::vector<int> errors;
  std::size_t calls = 0;

  int operator()() {
    if (calls < errors.size()) {
      errno = errors[calls++];
      return -1;
    }
    ++calls;
    errno = 0;
    return 7;
  }
};

TEST(RetryInterruptedTest, RepeatsOnlyWhileInterrupted) {
  struct Case {
    const char* name;
    std::vector<int> errors;
    int result;
    int error;
    std::size_t calls;
  };
  for (const Case& c : {
           Case{"succeeds at once", {}, 7, 0, 1},
           Case{"interrupted twice, then succeeds", {EINTR, EINTR}, 7, 0, 3},
           Case{"fails at once with another error", {EIO}, -1, EIO, 1},
           Case{"interrupted, then fails with another error", {EINTR, EBADF}, -1, EBADF, 2},
       }) {
    ScriptedCall call{c.errors};
    const int result = retry_interrupted([&call] { return call(); });
    EXPECT_EQ(result, c.result) << c.name;
    if (result < 0) {
      EXPECT_EQ(errno, c.error) << c.name;
    }
    EXPECT_EQ(call.calls, c.calls) << c.name;
  }
}

class ReadWholeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tidewatch-files-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    directory_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path directory_;
};

TEST_F(ReadWholeFileTest, ReadsAFileLargerThanOneReadToItsEnd) {
  std::string contents;
  for (int i = 0; contents.size() < 100'000; ++i) contents += "line " + std::to_string(i) + "\n";
  const std::filesystem::path path = directory_ / "big";
  std::ofstream(path, std::ios::binary) << contents;
  const auto read = read_whole_file(path.c_str());
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(*read, contents);
}

TEST_F(ReadWholeFileTest, SaysWhyItCannotOpenOrRead) {
  const auto missing = read_whole_file((directory_ / "missing").c_str());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  // A directory opens for reading, and its first read fails.
  const auto directory = read_whole_file(directory_.c_str());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, EISDIR);
}

// open(2) of a FIFO blocks until a writer comes; signals sent meanwhile, to
// a handler installed without SA_RESTART, interrupt it with EINTR.
TEST_F(ReadWholeFileTest, OpenInterruptedBySignalsIsRetried) {
  const std::filesystem::path fifo = directory_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t reader = ::pthread_self();
  std::thread writer([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(20ms);
      ::pthread_kill(reader, SIGUSR1);
    }
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "abc", 3);
      ::close(fd);
    }
  });
  const auto read = read_whole_file(fifo.c_str());
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(*read, "abc");
}

}  // namespace
}  // namespace tidewatch
