// The scan against the real lsof, and against a stand-in lsof for the cases
// the real one cannot be made to produce.
#include "port_scanner/port_scanner.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/thread_pool.hpp>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands/commands.hpp"
#include "page_call/dispatcher.hpp"
#include "platform/process_snapshot.hpp"
#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

// The scan covers whatever else the machine has open, so our two sockets are picked out by pid,
// protocol and port together. The ports are chosen at run time and read back from the sockets.
TEST(RealLsofTest, FindsOurOwnTcpListenerAndUdpSocket) {
  LoopbackSocket tcp(SOCK_STREAM);
  LoopbackSocket udp(SOCK_DGRAM);
  const auto ports = scan_ports(system_process_table(), system_program_runner());
  ASSERT_TRUE(ports.has_value()) << ports.error();

  // Returns a pointer into the scan's own list, or null when nothing matches, so the list must
  // stay unchanged while the pointers are used.
  const auto find = [&](std::string_view protocol, std::uint16_t port) -> const PortInfo* {
    for (const PortInfo& record : *ports) {
      if (record.pid == static_cast<Pid>(::getpid()) && record.protocol == protocol &&
          record.port == port)
        return &record;
    }
    return nullptr;
  };
  const PortInfo* listener = find("TCP", tcp.port());
  const PortInfo* datagram = find("UDP", udp.port());
  ASSERT_NE(listener, nullptr) << "no record for TCP port " << tcp.port();
  ASSERT_NE(datagram, nullptr) << "no record for UDP port " << udp.port();
  EXPECT_EQ(listener->state, "LISTEN");
  // A UDP socket has no connection state for lsof to print, and the record says so with this text.
  EXPECT_EQ(datagram->state, "UNKNOWN");
  EXPECT_EQ(listener->command, own_command_line());
  EXPECT_EQ(datagram->command, own_command_line());
  EXPECT_FALSE(listener->process_name.empty());
  // Our own start time, which a second look at the process table agrees with.
  const auto own = system_process_table().read_status(static_cast<Pid>(::getpid()));
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(listener->start_time, own->start_time);
  EXPECT_EQ(datagram->start_time, own->start_time);
}

TEST(RealLsofTest, AStandInEarlyOnPathIsNotRun) {
  // Gives the real lsof something to report for our pid, without which the check below could not
  // tell that it ran.
  LoopbackSocket tcp(SOCK_STREAM);
  const PathPrefix path(fixture_path("fake-lsof"));
  const ScopedEnvironment environment{{"FAKE_LSOF_OUTPUT", fixture_path("lsof-output.txt")}};
  const auto ports = scan_ports(system_process_table(), system_program_runner());
  ASSERT_TRUE(ports.has_value()) << ports.error();
  const auto held_by = [&](Pid pid) {
    return std::any_of(ports->begin(), ports->end(),
                       [pid](const PortInfo& record) { return record.pid == pid; });
  };
  EXPECT_TRUE(held_by(static_cast<Pid>(::getpid()))) << "the real lsof did not run";
  EXPECT_FALSE(held_by(733)) << "the stand-in on PATH ran";
}

// Records of our own child whose command line is a mebibyte long: two-byte
// characters, so a cut in the middle of one would show.
TEST(RealLsofTest, ALongCommandLineIsCutInRecordsButWholeInDetails) {
  // Inherited by the child, which then holds them as its own.
  LoopbackSocket first(SOCK_STREAM, LoopbackSocket::Children::inherit);
  // One TCP and one UDP socket, which gives the child the two records counted below.
  LoopbackSocket second(SOCK_DGRAM, LoopbackSocket::Children::inherit);
  // Opening a FIFO that nobody writes blocks for good: a child that waits
  // without children of its own, which would outlive it holding the sockets.
  const std::string fifo = ::testing::TempDir() + "tidewatch-fifo-" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string script = "read line < " + fifo;
  // The last "sh" becomes the script's own name and the wide strings its arguments. The script
  // ignores them; they only lengthen the command line.
  std::vector<std::string> argv{"sh", "-c", script, "sh"};
  std::string wide;
  // Each argument is 16384 characters of two bytes, 32768 bytes, and 32 of them make exactly 1
  // MiB. They are separate because Linux refuses a single argument beyond 128 KiB.
  for (int i = 0; i < 16384; ++i) wide += "\xC3\xBC";  // ü
  for (int i = 0; i < 32; ++i) argv.push_back(wide);
  ChildProcess child(argv);
  std::string whole;
  for (const std::string& argument : argv) whole += (whole.empty() ? "" : " ") + argument;
  ASSERT_GT(whole.size(), std::size_t{1} << 20);

  const auto ports = scan_ports(system_process_table(), system_program_runner());
  ASSERT_TRUE(ports.has_value()) << ports.error();
  const std::string ascii_start = "sh -c " + script + " sh ";
  std::string cut = ascii_start;
  // The limit counts characters, not bytes. The start is ASCII, so its size is its character
  // count; two-byte characters fill up to one below the limit and the ellipsis takes the last
  // place. This expects the cut to fall within the first wide argument, since a space follows that
  // one.
  for (std::size_t i = ascii_start.size(); i < kMaxCommandCharacters - 1; ++i) cut += "\xC3\xBC";
  cut += "\xE2\x80\xA6";
  int records = 0;
  for (const PortInfo& record : *ports) {
    if (record.pid != static_cast<Pid>(child.pid())) continue;
    ++records;
    EXPECT_EQ(record.command, cut) << "port " << record.port;
  }
  // Without the count, a scan that missed the child altogether would pass the loop with nothing
  // compared.
  EXPECT_EQ(records, 2);

  // The details are asked for as a page call, a separate path from the scan, and that path must
  // give the command line uncut.
  asio::thread_pool pool(2);
  Dispatcher dispatcher(pool, system_platform());
  const Answer details =
      call(dispatcher, "get_process_details", {{"pid", static_cast<Pid>(child.pid())}});
  ASSERT_EQ(details.outcome, Outcome::resolved);
  EXPECT_EQ(nlohmann::json::parse(details.json).at(1), whole);
  ::unlink(fifo.c_str());
}

// A stand-in lsof, for what the real one cannot be made to do.

// Links to `sleep` under names of our choosing, removed with the object.
class NamedPrograms {
 public:
  // The template is a writable array because mkdtemp replaces its X's in place with the name it
  // chose.
  NamedPrograms() {
    char directory[] = "/tmp/tidewatch-names-XXXXXX";
    if (::mkdtemp(directory) == nullptr) throw std::runtime_error("cannot make a directory");
    directory_ = directory;
  }
  // The links go first, since rmdir removes only an empty directory.
  ~NamedPrograms() {
    for (const std::string& path : paths_) ::unlink(path.c_str());
    ::rmdir(directory_.c_str());
  }
  // Two copies would both try to remove the same links and directory.
  NamedPrograms(const NamedPrograms&) = delete;
  NamedPrograms& operator=(const NamedPrograms&) = delete;

  // A program started through the link runs as sleep but carries the link's name, since Linux
  // names a process after the file name it was started by. The path is remembered only once the
  // link exists, so the destructor removes just what was made.
  std::string add(const std::string& name) {
    const std::string path = directory_ + "/" + name;
    if (::symlink("/bin/sleep", path.c_str()) != 0) throw std::runtime_error("cannot link " + name);
    paths_.push_back(path);
    return path;
  }

 private:
  std::string directory_;
  std::vector<std::string> paths_;
};

TEST(RealLsofTest, GivesTheWholeNameOfAProcessWhoseNameLsofCutsAndEscapes) {
  // Longer than lsof's column, with a space, a backslash and bytes beyond
  // ASCII; the first is longer than the kernel's 15 bytes too, and the
  // kernel cuts it inside a character.
  const std::vector<std::string> names{"tw server \xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8",
                                       "tw\\x20 caf\xc3\xa9"};
  // Comes before the children, so it is destroyed after them and the links stay in place as long
  // as the child objects exist.
  NamedPrograms programs;
  LoopbackSocket listener(SOCK_STREAM, LoopbackSocket::Children::inherit);
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const std::string& name : names) {
    // Sleeping for 60 seconds keeps each child running through the scan, with the inherited
    // listener as its entry in the list.
    children.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{programs.add(name), "60"}));
  }

  const auto ports = scan_ports(system_process_table(), system_program_runner());
  ASSERT_TRUE(ports.has_value()) << ports.error();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto record = std::find_if(ports->begin(), ports->end(), [&](const PortInfo& r) {
      // The pid is needed besides the port: this test and both children all hold the same
      // listening socket.
      return r.pid == static_cast<Pid>(children[i]->pid()) && r.port == listener.port();
    });
    ASSERT_NE(record, ports->end()) << names[i];
    // The first name has 19 bytes, ten of ASCII and three characters of three bytes each, so a cut
    // at 15 leaves two bytes of the second character. The other contains a literal backslash, x,
    // 2, 0, the same text as an escaped space, and must not come back as a space.
    EXPECT_EQ(record->process_name, names[i]);
    EXPECT_EQ(record->local_address, "127.0.0.1:" + std::to_string(listener.port()));
    EXPECT_EQ(record->remote_address, std::nullopt);
    EXPECT_EQ(record->family, "IPv4");
  }
}

class FakeLsofTest : public ::testing::Test {
 protected:
  Expected<std::vector<PortInfo>, std::string> scan() {
    return scan_ports(processes_, *runner_, ScanLimits{});
  }
  // Changes only the time; the other limits keep their defaults.
  Expected<std::vector<PortInfo>, std::string> scan_within(std::chrono::milliseconds time_limit) {
    ScanLimits limits;
    limits.time_limit = time_limit;
    return scan_ports(processes_, *runner_, limits);
  }

  std::unique_ptr<ProgramRunner> runner_ = fake_lsof_runner();
  FakeProcessTable processes_;
};

TEST_F(FakeLsofTest, OutputOfAFailingLsofIsStillParsed) {
  const ScopedEnvironment environment{{"FAKE_LSOF_OUTPUT", fixture_path("lsof-output.txt")},
                                      {"FAKE_LSOF_EXIT", "1"}};
  // Three kinds of process meet here: 412 is in the table and running, 500 is in it but ended, and
  // 733 is not in it at all.
  processes_.processes[412] = {"node", {"node", "server.js"}, "8812"};
  processes_.processes[500] = {"zombie", {}, "9000", /*ended=*/true};
  const auto ports = scan();
  ASSERT_TRUE(ports.has_value()) << ports.error();
  // A running process gives its command line and start time. The ended one gives an empty command
  // and no start time, though the table has 9000 for it, and the unlisted one gives "Unknown" and
  // none. Two equal lines stay two records. The curl connection counts under port 443, its remote
  // end, while its local port is 512.
  EXPECT_EQ(
      *ports,
      (std::vector<PortInfo>{
          {80, "TCP", 412, "node", "node server.js", "LISTEN", "8812", "*:80", {}, "IPv4", "0x1"},
          {80, "TCP", 412, "node", "node server.js", "LISTEN", "8812", "*:80", {}, "IPv4", "0x1"},
          {631,
           "TCP",
           412,
           "node",
           "node server.js",
           "LISTEN",
           "8812",
           "[::1]:631",
           {},
           "IPv6",
           "0x2"},
          {443, "TCP", 733, "curl", "Unknown", "ESTABLISHED", std::nullopt, "10.0.0.2:512",
           "10.0.0.9:443", "IPv4", "0x3"},
          {123, "UDP", 500, "zombie", "", "UNKNOWN", std::nullopt, "*:123", {}, "IPv4", "0x4"},
      }));
}

TEST_F(FakeLsofTest, HowLsofEndsDecidesBetweenAListAndAnError) {
  struct Case {
    const char* exit_status;
    const char* signal;
    const char* error_output;
    std::optional<std::string> error;  // nothing: an empty list
  };
  // Statuses 0 and 1 give the list, with or without warnings. Any other status is an error that
  // quotes what was written to the error output, without its trailing carriage return. Death by a
  // signal is an error too, even where the status asked for is 0.
  const std::vector<Case> cases{
      // 1 is also how lsof says it found nothing, warnings or not.
      {"1", "", "", std::nullopt},
      {"1", "", "lsof: WARNING: can't stat() fuse file system /mnt", std::nullopt},
      {"0", "", "lsof: WARNING: can't stat() fuse file system /mnt", std::nullopt},
      {"2", "", "lsof: unsupported option -- i",
       "lsof exited with status 2: lsof: unsupported option -- i"},
      {"2", "", "", "lsof exited with status 2"},
      {"127", "", "lsof: error while loading shared libraries\r",
       "lsof exited with status 127: lsof: error while loading shared libraries"},
      // Whatever it printed before, a killed lsof gave a partial list.
      {"0", "SEGV", "lsof: reading /proc",
       "lsof was killed by signal 11 (Segmentation fault): lsof: reading /proc"},
      {"0", "KILL", "", "lsof was killed by signal 9 (Killed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("exit ") + c.exit_status + ", signal " + c.signal + ", " +
                 c.error_output);
    const ScopedEnvironment environment{{"FAKE_LSOF_OUTPUT", fixture_path("lsof-output.txt")},
                                        {"FAKE_LSOF_EXIT", c.exit_status},
                                        {"FAKE_LSOF_SIGNAL", c.signal},
                                        {"FAKE_LSOF_STDERR", c.error_output}};
    const auto ports = scan();
    if (c.error) {
      ASSERT_FALSE(ports.has_value());
      EXPECT_EQ(ports.error(), *c.error);
    } else {
      ASSERT_TRUE(ports.has_value()) << ports.error();
      // A case without an error still gives all five records of the fixture, so neither status 1
      // nor a warning costs any of them.
      EXPECT_EQ(ports->size(), 5U);
    }
  }
}

TEST_F(FakeLsofTest, AHungLsofIsEndedAtTheTimeLimitAndTheNextScanWorks) {
  // Our pid in the name keeps test runs at the same time apart, and the file is removed first so
  // that pids from an earlier run are not read as this one's.
  const std::string pid_file =
      ::testing::TempDir() + "tidewatch-hung-lsof-" + std::to_string(::getpid());
  ::unlink(pid_file.c_str());
  {
    // Set for this block only, so the second scan below does not hang as well.
    const ScopedEnvironment environment{{"FAKE_LSOF_HANG", "1"}, {"FAKE_LSOF_PID_FILE", pid_file}};
    const auto ports = scan_within(std::chrono::milliseconds(500));
    ASSERT_FALSE(ports.has_value());
    EXPECT_EQ(ports.error(), "lsof did not finish within 0.5 s");
  }
  std::ifstream pids(pid_file);
  pid_t lsof = 0;
  pid_t its_child = 0;
  ASSERT_TRUE(pids >> lsof >> its_child) << "the stand-in never started";
  ::unlink(pid_file.c_str());
  // Reaped: not even a zombie is left of it.
  EXPECT_FALSE(process_runs(lsof));
  // Polls for up to 5 seconds, 500 times 10 ms. This process is not our child, so we cannot wait
  // for it directly, and its end may show a little later than that of lsof.
  for (int i = 0; i < 500 && process_runs(its_child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_runs(its_child)) << "what the hung lsof started lives on";

  const ScopedEnvironment environment{{"FAKE_LSOF_OUTPUT", fixture_path("lsof-output.txt")}};
  // Uses the same runner and the same short limit, so a scan that timed out must leave nothing
  // behind that spoils the next one.
  const auto next = scan_within(std::chrono::milliseconds(500));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->size(), 5U);
}

// A pipe holds far less than 20 MiB. A reader that emptied one pipe before turning to the other
// would wait for good on a writer blocked on the second, so both must be drained together.
TEST_F(FakeLsofTest, LargeOutputOnBothPipesAtOnceDoesNotDeadlock) {
  const ScopedEnvironment environment{{"FAKE_LSOF_FLOOD_MIB", "20"}};
  const auto ports = scan();
  ASSERT_TRUE(ports.has_value()) << ports.error();
  const std::size_t line_length =
      std::string("flood 4242 user 3u IPv4 0x1 0t0 TCP 127.0.0.1:8080 (LISTEN)\n").size();
  // Every whole line but the first (the heading's place); the cut last line may parse too.
  const std::size_t whole_lines = 20 * 1048576 / line_length;
  // The line is 60 bytes, so 20 MiB holds 349525 whole lines and 20 bytes more. One line is lost
  // to the heading, which leaves 349524, or 349525 if the cut line yields a record.
  EXPECT_GE(ports->size(), whole_lines - 1);
  EXPECT_LE(ports->size(), whole_lines);
  EXPECT_EQ(ports->back().port, 8080);
}

TEST_F(FakeLsofTest, OutputBeyondTheLimitEndsTheScan) {
  const ScopedEnvironment environment{{"FAKE_LSOF_FLOOD_MIB", "20"}};
  ScanLimits limits;
  // 1 MiB against a flood of 20. The test before shows that the default limit lets the same flood
  // through, so it is this limit that ends the scan.
  limits.output_limit = std::size_t{1} << 20;
  const auto ports = scan_ports(processes_, *runner_, limits);
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error(), "lsof wrote more than 1 MiB of output");
}

TEST(MissingLsofTest, ReportsTheSystemErrorWithItsNumber) {
  // The search is confined to a directory that does not exist, so starting lsof fails with error 2
  // even on a machine that has it.
  const auto runner = program_runner_searching({"/nonexistent-directory"});
  FakeProcessTable processes;
  RecordingSignaller signaller;
  Platform platform{processes, *runner, signaller, system_socket_table()};
  SharedScan shared_scan(platform);
  const auto ports = get_port_info(shared_scan);
  const auto refreshed = refresh_ports(shared_scan);
  ASSERT_FALSE(ports->has_value());
  EXPECT_EQ(ports->error(), "Failed to scan ports: No such file or directory (os error 2)");
  ASSERT_FALSE(refreshed->has_value());
  // Both commands run over one shared scan and must report its failure in the same words.
  EXPECT_EQ(refreshed->error(), ports->error());
}

// The pids are those present when the snapshot was made. A command line is read from the table
// when first asked for and then remembered, and refresh drops both the listing and what was
// remembered.
TEST(ProcessSnapshotTest, LastsFromItsListingAndReadsArgumentsOnce) {
  FakeProcessTable processes;
  processes.processes[1] = {"init", {"/sbin/init", "splash"}};
  ProcessSnapshot snapshot(processes);
  processes.processes[2] = {"late", {"late"}};  // started after the snapshot
  // This first question is what makes the snapshot remember the command line; the one after the
  // process is gone is answered from it.
  EXPECT_EQ(snapshot.command_line(1), "/sbin/init splash");
  // The process is in the table by now but was not when the pids were listed, so the snapshot does
  // not know it.
  EXPECT_EQ(snapshot.command_line(2), std::nullopt);
  processes.processes.erase(1);  // gone, but already read
  EXPECT_EQ(snapshot.command_line(1), "/sbin/init splash");
  snapshot.refresh();
  EXPECT_FALSE(snapshot.contains(1));
  EXPECT_EQ(snapshot.command_line(2), "late");
}

// Start time and command line must describe the same process even if the pid is reused between the
// two questions.
TEST(ProcessSnapshotTest, StartTimeIsReadWithTheArgumentsAndNoneForAnEndedProcess) {
  FakeProcessTable processes;
  processes.processes[10] = {"server", {"server"}, "5000"};
  processes.processes[11] = {"zombie", {}, "5001", /*ended=*/true};
  ProcessSnapshot snapshot(processes);
  // Asked first on purpose: reading the arguments also fixes the start time, before the pid gets
  // its new owner.
  EXPECT_EQ(snapshot.command_line(10), "server");
  processes.processes[10] = {"newcomer", {"newcomer"}, "7000"};  // took the pid since
  // 5000 belongs to the command line already given. Reading the table now would give 7000 and pair
  // the old command with the new process.
  EXPECT_EQ(snapshot.start_time(10), "5000");
  // The table does have a start time for this pid, 5001, but the process has ended, so none is
  // given. Pid 12, which was never in the table, gets the same answer.
  EXPECT_EQ(snapshot.start_time(11), std::nullopt);
  EXPECT_EQ(snapshot.start_time(12), std::nullopt);
}

}  // namespace
}  // namespace tidewatch::testing
