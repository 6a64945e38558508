// The owner walk: the link texts it reads, then the walk against real
// processes (this one, forked children, a zombie, a pid handed to another
// process while it was being read, and an ordinary user's view).
#include "platform/socket_owners.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/cgroup.hpp"
#include "platform/linux/proc_links.hpp"
#include "platform/linux/socket_owners.hpp"
#include "platform/posix/files.hpp"
#include "platform/process_snapshot.hpp"
#include "platform/program_runner.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

// Opens real sockets, starts real processes that hold them, runs the owner walk and checks its
// result against fstat inodes and the process table. The fixture opens its sockets before a test
// body runs, so a child forked in the body inherits them under the same descriptor numbers, while
// a HoldingChild adds one socket and reports its inode through a pipe. The helpers search a
// finished walk by pid, descriptor or inode. The pid reuse test skips itself unless the
// environment variable below is set; the last test runs this binary again in a new PID namespace
// for it and judges that run's output.
constexpr const char* kInNamespaceVariable = "TIDEWATCH_TEST_IN_PID_NAMESPACE";
// Passed to both setgid and setuid, so the one number serves as group and as user.
constexpr uid_t kNobody = 65534;

// Each text goes through both parsers, so a socket link must also give nothing as a namespace
// link, and the other way round.
TEST(ProcLinksTest, ReadsTheInodeOfSocketAndNetworkNamespaceLinks) {
  struct Case {
    std::string link;
    std::optional<std::uint64_t> socket;
    std::optional<std::uint64_t> netns;
  };
  // 2^64 - 1, that is 18446744073709551615, must still be read; the number after it must be
  // refused, not wrapped to 0.
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  // The rows with a sign or a leading space matter because strtoull would take them: it reads "-1"
  // as the largest value and skips the blank in " 1".
  const std::vector<Case> cases{
      {"socket:[123]", 123, std::nullopt},
      {"socket:[0]", 0, std::nullopt},
      {"socket:[18446744073709551615]", kMost, std::nullopt},
      {"socket:[18446744073709551616]", std::nullopt, std::nullopt},
      {"net:[4026531840]", std::nullopt, 4026531840},
      {"net:[18446744073709551616]", std::nullopt, std::nullopt},
      {"pipe:[5]", std::nullopt, std::nullopt},
      {"anon_inode:[eventpoll]", std::nullopt, std::nullopt},
      {"/dev/null", std::nullopt, std::nullopt},
      // A file may be named anything, even like a socket's link.
      {"/tmp/socket:[1]", std::nullopt, std::nullopt},
      {"socket:[]", std::nullopt, std::nullopt},
      {"net:[]", std::nullopt, std::nullopt},
      {"socket:[12x]", std::nullopt, std::nullopt},
      {"socket:[-1]", std::nullopt, std::nullopt},
      {"socket:[+1]", std::nullopt, std::nullopt},
      {"socket:[ 1]", std::nullopt, std::nullopt},
      {"socket:[1] (deleted)", std::nullopt, std::nullopt},
      {"socket:[1", std::nullopt, std::nullopt},
      {"socket:1]", std::nullopt, std::nullopt},
      {"socket:[", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(socket_inode_from_link(c.link), c.socket) << c.link;
    EXPECT_EQ(netns_inode_from_link(c.link), c.netns) << c.link;
  }
}

// For a socket, st_ino is the number inside its "socket:[N]" link, so the expected inode is found
// without the code under test.
std::uint64_t inode_of(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw std::runtime_error("cannot fstat a socket");
  return status.st_ino;
}

// The port stays 0, so the kernel picks a free one and concurrent runs cannot collide.
int bound_socket(int type) {
  // Close-on-exec has no effect on a plain fork, so forked children still inherit the socket.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The order matters: bind is not reached with a failed descriptor, and listen is called for
  // stream sockets only, since datagram sockets do not support it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
    throw std::runtime_error("cannot open a socket on 127.0.0.1");
  }
  return fd;
}

// A forked child that opens a UDP socket of its own beside those it
// inherits and waits until it is ended; killed and reaped when the object
// goes.
class HoldingChild {
 public:
  // `told` carries the inode from child to parent; `wait` never carries data and only keeps the
  // child blocked. The constructor returns after the inode has arrived, so the child's own socket
  // is sure to be open when a test starts its walk.
  HoldingChild() {
    int told[2];
    int wait[2];
    if (::pipe2(told, O_CLOEXEC) != 0 || ::pipe2(wait, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make a pipe");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    // The child leaves through _exit on each path, so it never runs the parent's exit handlers,
    // flushes copied output buffers or returns into the test.
    if (pid_ == 0) {
      ::close(told[0]);
      ::close(wait[1]);
      // Never bound: an open socket has an inode and a descriptor link without an address.
      const int own = ::socket(AF_INET, SOCK_DGRAM, 0);
      struct stat status {};
      if (own < 0 || ::fstat(own, &status) != 0) ::_exit(1);
      const std::uint64_t inode = status.st_ino;
      if (::write(told[1], &inode, sizeof inode) != sizeof inode) ::_exit(1);
      char byte;
      // read gives 0 once all copies of the write end are closed. Children forked later hold
      // copies too, so closing the parent's end may not wake this child, and end() does not rely
      // on it.
      while (::read(wait[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(told[1]);
    ::close(wait[0]);
    wait_ = wait[1];
    // The parent closed its own write end first, so if the child exits early this read returns 0
    // instead of blocking forever.
    const bool told_inode = ::read(told[0], &inode_, sizeof inode_) == sizeof inode_;
    ::close(told[0]);
    if (!told_inode) throw std::runtime_error("the child opened no socket");
  }
  ~HoldingChild() { end(); }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  Pid pid() const { return static_cast<Pid>(pid_); }
  std::uint64_t inode() const { return inode_; }

  // Kills and reaps the child: its pid is free again.
  void end() {
    // Makes a second call harmless, as when a test calls end() and the destructor follows. Without
    // it, kill would get -1, which means every process the caller may signal.
    if (pid_ <= 0) return;
    ::close(wait_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int wait_ = -1;
  std::uint64_t inode_ = 0;
};

// Each owner once, by pid.
bool by_pid(const OwnerWalk& walk) {
  // Looks for a neighbouring pair that does not strictly ascend, so one test catches both disorder
  // and repeats: pids 5, 7, 7 fail because 7 >= 7.
  return std::adjacent_find(walk.owners.begin(), walk.owners.end(),
                            [](const SocketOwner& a, const SocketOwner& b) {
                              return a.pid >= b.pid;
                            }) == walk.owners.end();
}

// The pointer refers into `walk` and is good only while that walk lives unchanged; nullptr means
// the pid is not listed.
const SocketOwner* find_owner(const OwnerWalk& walk, Pid pid) {
  const auto found = std::find_if(walk.owners.begin(), walk.owners.end(),
                                  [pid](const SocketOwner& owner) { return owner.pid == pid; });
  return found == walk.owners.end() ? nullptr : &*found;
}

// Compares descriptor number and inode together, so a duplicated descriptor has to be listed under
// its own number.
bool holds(const SocketOwner& owner, SocketDescriptor descriptor) {
  return std::find(owner.sockets.begin(), owner.sockets.end(), descriptor) != owner.sockets.end();
}

// For sockets opened in a child, whose descriptor number the test does not know.
bool holds_inode(const SocketOwner& owner, std::uint64_t inode) {
  return std::any_of(owner.sockets.begin(), owner.sockets.end(),
                     [inode](const SocketDescriptor& socket) { return socket.inode == inode; });
}

// What the process table, read path by path, says of `pid`, in a record's terms.
void expect_as_the_process_table_says(const SocketOwner& owner) {
  // These reads happen after the walk, so the process must still be alive and unchanged, or the
  // comparison means nothing.
  ProcessTable& table = system_process_table();
  EXPECT_EQ(owner.name, table.read_name(owner.pid));
  const auto arguments = table.read_arguments(owner.pid);
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(arguments);
  EXPECT_EQ(owner.command_line, join_arguments(*arguments));
  const auto status = table.read_status(owner.pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(owner.start_time, status->start_time);
  EXPECT_EQ(owner.parent, status->parent);
  EXPECT_EQ(owner.supervisor, table.read_supervisor(owner.pid));
  const auto cgroup = read_whole_file("/proc/" + std::to_string(owner.pid) + "/cgroup");
  ASSERT_TRUE(cgroup);
  EXPECT_EQ(owner.pod, kubernetes_pod_from_cgroup(*cgroup));
}

// Members are initialised in declaration order, so `listener_` has to stay above `copy_`, which
// duplicates it.
class OwnerWalkTest : public ::testing::Test {
 protected:
  ~OwnerWalkTest() override {
    for (const int fd : {listener_, copy_, udp_}) ::close(fd);
  }

  const int listener_ = bound_socket(SOCK_STREAM);
  // Same inode as `listener_` under a second number: the walk must list both descriptors.
  const int copy_ = ::dup(listener_);
  const int udp_ = bound_socket(SOCK_DGRAM);
};

TEST_F(OwnerWalkTest, ListsThisProcessAndAForkedChildWithTheirSockets) {
  HoldingChild child;  // shares the listener, its copy and the UDP socket
  const auto walk = system_socket_owners().walk();
  ASSERT_TRUE(walk) << walk.error().describe();
  EXPECT_TRUE(by_pid(*walk));

  const SocketOwner* self = find_owner(*walk, static_cast<Pid>(::getpid()));
  ASSERT_NE(self, nullptr);
  const std::uint64_t listener = inode_of(listener_);
  EXPECT_TRUE(holds(*self, {listener_, listener}));
  EXPECT_TRUE(holds(*self, {copy_, listener}));
  EXPECT_TRUE(holds(*self, {udp_, inode_of(udp_)}));
  // The child opened this socket after the fork, so it must not be credited to the parent.
  EXPECT_FALSE(holds_inode(*self, child.inode()));
  EXPECT_TRUE(std::is_sorted(
      self->sockets.begin(), self->sockets.end(),
      [](const SocketDescriptor& a, const SocketDescriptor& b) { return a.fd < b.fd; }));
  expect_as_the_process_table_says(*self);
  // The kernel's short form would end at "socket_owners_t"; all 18 characters are expected here.
  EXPECT_EQ(self->name, "socket_owners_test");  // the kernel keeps 15 bytes of it
  struct stat netns {};
  ASSERT_EQ(::stat("/proc/self/ns/net", &netns), 0);
  // stat follows the namespace link, and the inode it gives is the number written in "net:[N]".
  EXPECT_EQ(self->netns, netns.st_ino);

  const SocketOwner* forked = find_owner(*walk, child.pid());
  ASSERT_NE(forked, nullptr);
  EXPECT_TRUE(holds(*forked, {listener_, listener}));
  EXPECT_TRUE(holds(*forked, {copy_, listener}));
  EXPECT_TRUE(holds_inode(*forked, child.inode()));
  EXPECT_EQ(forked->parent, static_cast<Pid>(::getpid()));
  EXPECT_EQ(forked->netns, self->netns);
  expect_as_the_process_table_says(*forked);
}

TEST_F(OwnerWalkTest, AZombieHoldsNothingAndIsNoOwner) {
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);  // its inherited sockets close as it ends
  const auto ended = [zombie] {
    const auto status = system_process_table().read_status(static_cast<Pid>(zombie));
    return status && status->ended;
  };
  // Waits at most 1000 * 5 ms, about five seconds, for the child to become a zombie.
  for (int i = 0; i < 1000 && !ended(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ended());
  // The walk must come before waitpid: once reaped, the pid is gone and its absence would prove
  // nothing.
  const auto walk = system_socket_owners().walk();
  ::waitpid(zombie, nullptr, 0);
  ASSERT_TRUE(walk) << walk.error().describe();
  EXPECT_EQ(find_owner(*walk, static_cast<Pid>(zombie)), nullptr);
  // Keeps an empty walk from passing as a correct one.
  EXPECT_NE(find_owner(*walk, static_cast<Pid>(::getpid())), nullptr);
}

TEST_F(OwnerWalkTest, EveryNumberOfThreadsFindsTheSameOwners) {
  std::vector<std::unique_ptr<HoldingChild>> children;
  for (int i = 0; i < 40; ++i) children.push_back(std::make_unique<HoldingChild>());
  // Only the test's own children are compared, because other processes on the machine may start or
  // end between two walks. Owners are copied out in the order of `children`, so the results line
  // up by index.
  const auto children_in = [&children](const OwnerWalk& walk) {
    std::vector<SocketOwner> found;
    for (const auto& child : children) {
      if (const SocketOwner* owner = find_owner(walk, child->pid())) found.push_back(*owner);
    }
    return found;
  };
  const auto alone = walk_socket_owners(1);
  ASSERT_TRUE(alone) << alone.error().describe();
  const std::vector<SocketOwner> expected = children_in(*alone);
  // A missing child would shift the later entries, so the count is settled before indexing.
  ASSERT_EQ(expected.size(), children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    EXPECT_TRUE(holds_inode(expected[i], children[i]->inode()));
  }
  // More threads than processes too: the ones left over find nothing to do.
  for (const unsigned threads : {2U, 3U, 8U, 1000U}) {
    const auto walk = walk_socket_owners(threads);
    ASSERT_TRUE(walk) << walk.error().describe();
    EXPECT_EQ(children_in(*walk), expected) << threads << " threads";
    EXPECT_TRUE(by_pid(*walk)) << threads << " threads";
  }
}

// As `nobody`, in a forked child: root's processes are counted as hidden
// and listed with no sockets, and its own are listed.
TEST_F(OwnerWalkTest, AnOrdinaryUserSeesOnlyItsOwnProcesses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // The child's answer, as its exit status.
  const std::vector<std::string> answers{"walked", "the walk failed", "nothing hidden",
                                         "root's test process listed", "its own process missing"};
  // Each value is an index into `answers`, so the two lists must keep the same order.
  enum Exit { kWalked = 0, kNoWalk = 1, kNoneHidden = 2, kRootListed = 3, kSelfMissing = 4 };
  const pid_t parent = ::getpid();
  const pid_t viewer = ::fork();
  ASSERT_GE(viewer, 0);
  if (viewer == 0) {
    // Groups go first: after setuid the process no longer has the privilege to change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(100);
    }
    const auto walk = walk_socket_owners(0);
    // A gtest failure recorded in the forked child would stay in its copy of memory, so each
    // finding leaves as an exit status.
    if (!walk) ::_exit(kNoWalk);
    if (walk->hidden == 0) ::_exit(kNoneHidden);
    if (find_owner(*walk, static_cast<Pid>(parent)) != nullptr) ::_exit(kRootListed);
    if (find_owner(*walk, static_cast<Pid>(::getpid())) == nullptr) ::_exit(kSelfMissing);
    ::_exit(kWalked);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(viewer, &status, 0), viewer);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  // Exit status 100, a failed change of user, lies outside `answers` and must be stopped before it
  // is used as an index.
  ASSERT_LT(WEXITSTATUS(status), static_cast<int>(answers.size()))
      << "exit " << WEXITSTATUS(status);
  // Comparing texts instead of numbers makes a failure say what went wrong.
  EXPECT_EQ(answers[WEXITSTATUS(status)], answers[kWalked]);
}

// Lets a failed comparison print a word instead of a bare enum value.
std::string outcome_name(OwnerRead::Outcome outcome) {
  switch (outcome) {
    case OwnerRead::Outcome::owner: return "owner";
    case OwnerRead::Outcome::no_sockets: return "no sockets";
    case OwnerRead::Outcome::hidden: return "hidden";
    case OwnerRead::Outcome::gone: return "gone";
  }
  return "?";
}

// Pid reuse made certain: inside a PID namespace of its own, the test sets
// the namespace's last handed-out pid so that the next child takes the pid
// of one that has just been reaped. Runs only when started by the test
// below.
class PidReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInNamespaceVariable) == nullptr) {
      // Skipping in SetUp also keeps the test body from running.
      GTEST_SKIP() << "runs inside a PID namespace of its own, started by "
                      "PidNamespaceTest.ReuseWhileAProcessIsRead";
    }
  }
};

TEST_F(PidReuseTest, ReadsThroughTheFirstProcessesDirectoryLendNothingOfTheNewcomer) {
  auto first = std::make_unique<HoldingChild>();
  const Pid pid = first->pid();
  const std::uint64_t first_inode = first->inode();
  const std::string path = "/proc/" + std::to_string(pid);
  // An open /proc directory stays tied to the process it was opened for, not to the number in its
  // path.
  const int directory = ::open(path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  // One reader serves both reads, so anything it kept from the first would show in the second.
  OwnerReader reader;
  const auto before = reader.read(directory, pid);
  ASSERT_TRUE(before);
  ASSERT_EQ(outcome_name(before->outcome), "owner");
  // Without a start time here, the later check that the two differ could pass for the wrong
  // reason.
  ASSERT_TRUE(before->owner.start_time);
  EXPECT_TRUE(holds_inode(before->owner, first_inode));

  first->end();
  // Start times count clock ticks: the newcomer must start in a later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The next fork takes the number after the one written: to get pid 12, 11 is written. The
  // temporary stream closes at the end of the statement, before the fork.
  std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1 << std::flush;
  HoldingChild newcomer;
  ASSERT_EQ(newcomer.pid(), pid) << "the newcomer took another pid";

  // The directory still names the first process, which is gone.
  const int stat = ::openat(directory, "stat", O_RDONLY | O_CLOEXEC);
  // The path exists again for the newcomer, yet opening through the old directory must fail.
  EXPECT_EQ(stat, -1);
  EXPECT_EQ(errno, ESRCH);
  const auto after = reader.read(directory, pid);
  ::close(directory);
  ASSERT_TRUE(after);
  EXPECT_EQ(outcome_name(after->outcome), "gone");

  const auto walk = system_socket_owners().walk();
  ASSERT_TRUE(walk) << walk.error().describe();
  const SocketOwner* owner = find_owner(*walk, pid);
  ASSERT_NE(owner, nullptr);
  EXPECT_NE(owner->start_time, before->owner.start_time);
  EXPECT_TRUE(holds_inode(*owner, newcomer.inode()));
  EXPECT_FALSE(holds_inode(*owner, first_inode));
  expect_as_the_process_table_says(*owner);
}

TEST(PidNamespaceTest, ReuseWhileAProcessIsRead) {
  if (std::getenv(kInNamespaceVariable) != nullptr) GTEST_SKIP() << "already inside";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace and ns_last_pid";
  // A process that makes a PID namespace does not enter it itself, hence the fork; a fresh /proc
  // is needed for the pids seen there to be the new namespace's.
  const NamespacedRun run = run_self_in_namespaces({"--pid", "--fork", "--mount-proc"},
                                                   "PidReuseTest.*", kInNamespaceVariable);
  if (run.refused) GTEST_SKIP() << *run.refused;
  expect_all_passed(run);
  // A skipped test is not counted as passed, so this catches a run in which the reuse test skipped
  // itself. Adding a test to PidReuseTest changes the number expected here.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace tidewatch::testing
