// The pure parts of reaching another machine: which host texts may become
// ssh's destination, how the remote scripts' framed answer is read, and
// which hosts ~/.ssh/config names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process_table.hpp"
#include "remote/remote_output.hpp"
#include "remote/ssh_config.hpp"
#include "remote/ssh_host.hpp"

namespace tidewatch {
namespace {

// A parsed host keeps three things apart: the destination handed to ssh, the port, and the text as
// typed. Square brackets mark an IPv6 address so that its colons are not taken for the port
// separator, and they are dropped from the destination: "[::1]:65535" gives "::1" and 65535, the
// highest port there is.
TEST(SshHostTest, AcceptsUserHostAndPort) {
  struct Case {
    std::string text;
    std::string destination;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases{
      {"db1", "db1", std::nullopt},
      {"admin@db1.example.com", "admin@db1.example.com", std::nullopt},
      {"db1:2222", "db1", 2222},
      {"root@10.0.0.5:22", "root@10.0.0.5", 22},
      {"[::1]:65535", "::1", 65535},
      {"me@[fe80::1]", "me@fe80::1", std::nullopt},
      {"build_box-2", "build_box-2", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto host = parse_ssh_host(c.text);
    // Stops the test on a refusal, since the checks below dereference the result.
    ASSERT_TRUE(host) << c.text << ": " << host.error();
    EXPECT_EQ(host->destination, c.destination) << c.text;
    EXPECT_EQ(host->port, c.port) << c.text;
    // The name is the whole input, with user, brackets and port, even where the destination has
    // lost them.
    EXPECT_EQ(host->name, c.text);
  }
}

TEST(SshHostTest, RefusesWhatSshOrAShellCouldReadAsMore) {
  // A leading hyphen would make ssh read the text as an option, also when it follows a user, as in
  // "user@-db1". Ports must lie in 1 to 65535, so 0 and 65536 mark both edges. A bare "::1" is
  // refused because its colons could also introduce a port, and brackets around a plain name are
  // refused too. The text with a NUL needs its explicit length of 4: built from the literal alone
  // it would end at "db", an acceptable name.
  const std::vector<std::string> refused{
      "",
      "-oProxyCommand=touch /tmp/x",
      "-oProxyCommand=id",
      "db1 -p 22",
      "db1\tx",
      "db1;id",
      "$(id)",
      "`id`",
      "db1\nid",
      "db1\r",
      std::string("db\0x", 4),
      "'db1'",
      "\"db1\"",
      "db1|id",
      "db1&",
      "db1>x",
      "db1%h",
      "a@b@c",
      "@db1",
      "db1:",
      "db1:0",
      "db1:65536",
      "db1:22x",
      "db1:22:33",
      "::1",
      "[::1",
      "[db1]:22",
      "[::1]x",
      "user@-db1",
      ".db1",
      "db1\\x",
      "db1*",
      "h\xc3\xa9te",
      std::string(300, 'a'),
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(parse_ssh_host(text)) << "accepted " << text;
  }
}

// od -An -v -tx1 of `bytes`, as the scripts write it.
std::string od(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Room for one space, two hex digits and the closing NUL that snprintf writes.
    char hex[4];
    // Where char is signed, a byte such as 0x80 would widen to a negative int and print as
    // ffffff80, cut here to " ff". The cast keeps it " 80".
    std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(bytes[i]));
    text += hex;
    // One condition covers both reasons to end a line, so exactly 16 bytes give one newline, not
    // two. 17 bytes give two lines, and empty input gives no line at all.
    if (i % 16 == 15 || i + 1 == bytes.size()) text += '\n';
  }
  return text;
}

// Reads one complete answer: chatter before the TIDEWATCH line is skipped, lsof's lines lose their
// leading space, L carries lsof's exit status and byte count, S a process's start time, and each P
// a file of that process in hex, up to END.
TEST(RemoteOutputTest, ReadsTheFramedAnswer) {
  // The expected text has no leading spaces, and its size is what the L record states: newlines
  // count, the spaces added for framing do not.
  const std::string lsof =
      "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
      "sshd 812 root 3u IPv4 1234 0t0 TCP *:22 (LISTEN)\n";
  // The 22nd field, 4242, is the start time, the same value that the S record gives for this
  // process.
  const std::string stat = "812 (sshd) S 1 812 812 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 4242";
  // A command line that holds the framing's own words and markup.
  // (The size includes the literal's closing NUL, as /proc/PID/cmdline ends in one.)
  constexpr char kCmdline[] = "sshd\0-D\nEND\nP 1 stat\n<b>\xff";
  // The explicit size keeps the NUL after "sshd" and the closing one; without it the string would
  // be just "sshd". Because the bytes travel as hex, the "END" line inside them cannot end the
  // answer early.
  const std::string cmdline(kCmdline, sizeof kCmdline);
  // lsof's lines each after one space, then their count.
  const std::string output =
      "motd chatter\nTIDEWATCH 2\n COMMAND PID USER FD TYPE DEVICE "
      "SIZE/OFF NODE NAME\n sshd 812 root 3u IPv4 1234 0t0 TCP *:22 "
      "(LISTEN)\nL 0 " +
      std::to_string(lsof.size()) + "\nS 812 4242\n" + "P 812 stat\n" + od(stat) +
      "P 812 cmdline\n" + od(cmdline) + "P 812 cgroup\n" + od("0::/system.slice/ssh.service\n") +
      "END\n";
  const auto parsed = parse_remote_output(output);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->lsof_status, 0);
  EXPECT_EQ(parsed->lsof_output, lsof);
  ASSERT_EQ(parsed->processes.size(), 1U);
  const ProcFiles& files = parsed->processes.at(812);
  EXPECT_EQ(files.stat, stat);
  EXPECT_EQ(files.cmdline, cmdline);
  EXPECT_EQ(files.cgroup, "0::/system.slice/ssh.service\n");
  // These come from the S records, not from the stat file, and stay text rather than becoming
  // numbers.
  EXPECT_EQ(parsed->start_times_before, (std::unordered_map<Pid, StartTime>{{812, "4242"}}));
  EXPECT_FALSE(parsed->lsof_missing);
  EXPECT_FALSE(parsed->sudo_refused);
}

TEST(RemoteOutputTest, ReadsMarkersAndKillResults) {
  struct Case {
    std::string output;
    bool lsof_missing;
    bool sudo_refused;
    // Empty when the answer holds no K record, otherwise the word after K.
    std::optional<std::string> kill_result;
    std::string kill_text;
    // This and the next member have defaults, so rows without a T or NOTEMP record can leave them
    // out.
    std::optional<unsigned> time_limit = std::nullopt;
    bool no_temporary_directory = false;
  };
  // Each of these answers is complete without an L record, even the one where T follows some of
  // lsof's lines. In the kill texts the prefix "sh: 41: " goes but "kill: " stays. Control bytes
  // become visible escapes, so ESC turns into the four characters \x1b, and a byte that is not
  // valid UTF-8 becomes U+FFFD. Markup such as <i> is kept as it is.
  const std::vector<Case> cases{
      {"TIDEWATCH 2\nT 30\nEND\n", false, false, std::nullopt, "", 30},
      {"TIDEWATCH 2\n COMMAND PID\n x\nT 30\nEND\n", false, false, std::nullopt, "", 30},
      {"TIDEWATCH 2\nNOTEMP\nEND\n", false, false, std::nullopt, "", std::nullopt, true},
      // The shell's name and line number say nothing to act on.
      {"TIDEWATCH 2\nK FAILED sh: 41: kill: No such process\nEND\n", false, false, "FAILED",
       "kill: No such process"},
      {"TIDEWATCH 2\nK FAILED \x1b]0;x\x07\x1b[31mred\nEND\n", false, false, "FAILED",
       "\\x1b]0;x\\x07\\x1b[31mred"},
      {"TIDEWATCH 2\nNOLSOF\nEND\n", true, false, std::nullopt, ""},
      {"TIDEWATCH 2\nNOSUDO\nEND\n", false, true, std::nullopt, ""},
      {"TIDEWATCH 2\nK DONE\nEND\n", false, false, "DONE", ""},
      {"TIDEWATCH 2\nK STALE\nEND\n", false, false, "STALE", ""},
      {"TIDEWATCH 2\nK FAILED kill: (4242) - Operation not permitted\nEND\n", false, false,
       "FAILED", "kill: (4242) - Operation not permitted"},
      {"TIDEWATCH 2\nK FAILED \xff<i>\nEND\n", false, false, "FAILED", "\xef\xbf\xbd<i>"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_remote_output(c.output);
    ASSERT_TRUE(parsed) << c.output << ": " << parsed.error();
    EXPECT_EQ(parsed->lsof_missing, c.lsof_missing) << c.output;
    EXPECT_EQ(parsed->sudo_refused, c.sudo_refused) << c.output;
    EXPECT_EQ(parsed->kill_result, c.kill_result) << c.output;
    EXPECT_EQ(parsed->kill_text, c.kill_text) << c.output;
    EXPECT_EQ(parsed->lsof_time_limit, c.time_limit) << c.output;
    EXPECT_EQ(parsed->no_temporary_directory, c.no_temporary_directory) << c.output;
  }
}

TEST(RemoteOutputTest, RefusesCutAndHostileAnswers) {
  struct Case {
    std::string output;
    std::string error;
  };
  // The error depends on how far reading got. Without the exact "TIDEWATCH 2" line the script
  // counts as not run, which includes an answer headed "TIDEWATCH 1". A missing END counts as cut
  // short, and so does an L record promising 100 bytes after only 12. Other records are quoted in
  // the message, cleaned like the kill texts and limited in length: "<script>" with 71 x makes 79
  // characters, and the ellipsis is the 80th. The status in L must lie in 0 to 255, and each byte
  // in a P record must be exactly two hex digits.
  const std::vector<Case> cases{
      {"", "the host's shell did not run the script"},
      {"sh: 1: lsof: not found\n", "the host's shell did not run the script"},
      {"TIDEWATCH 2\n", "the answer was cut short"},
      {"TIDEWATCH 2\n COMMAND PID\n", "the answer was cut short"},
      {"TIDEWATCH 2\n COMMAND PID\nL 0 100\nEND\n", "the answer was cut short"},
      {"TIDEWATCH 2\nL 0 0\n COMMAND PID\nEND\n", "a malformed record:  COMMAND PID"},
      {"TIDEWATCH 2\nS 5 x\nEND\n", "a malformed record: S 5 x"},
      {"TIDEWATCH 2\n\x1b]0;owned\x07\nEND\n", "a malformed record: \\x1b]0;owned\\x07"},
      {"TIDEWATCH 1\nL 0 0\nEND\n", "the host's shell did not run the script"},
      {"TIDEWATCH 2\nP 5 stat\n 35 20", "the answer was cut short"},
      {"TIDEWATCH 2\nL 0 0\nL 0 0\nEND\n", "a malformed record: L 0 0"},
      {"TIDEWATCH 2\nL -1 0\nEND\n", "a malformed record: L -1 0"},
      {"TIDEWATCH 2\nL 256 0\nEND\n", "a malformed record: L 256 0"},
      {"TIDEWATCH 2\nL 0 99999999999999999999999\nEND\n",
       "a malformed record: L 0 99999999999999999999999"},
      {"TIDEWATCH 2\nP 5 environ\n 35\nEND\n", "a malformed record: P 5 environ"},
      {"TIDEWATCH 2\nP x stat\nEND\n", "a malformed record: P x stat"},
      {"TIDEWATCH 2\nP 5 stat\n 3g\nEND\n", "a malformed process record"},
      {"TIDEWATCH 2\nP 5 stat\n 355\nEND\n", "a malformed process record"},
      {"TIDEWATCH 2\nP 5 stat\n 3\nEND\n", "a malformed process record"},
      {"TIDEWATCH 2\nrm -rf /\nEND\n", "a malformed record: rm -rf /"},
      {"TIDEWATCH 2\n\nEND\n", "a malformed record: "},
      {"TIDEWATCH 2\n<script>" + std::string(5000, 'x') + "\nEND\n",
       "a malformed record: <script>" + std::string(71, 'x') + "\xe2\x80\xa6"},
      {"TIDEWATCH 2\n\xc3\x28\nEND\n", "a malformed record: \xef\xbf\xbd("},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_remote_output(c.output);
    ASSERT_FALSE(parsed) << c.output;
    EXPECT_EQ(parsed.error(), c.error) << c.output;
  }
}

// A home with a ~/.ssh/config tree, removed with the object.
class ConfigTree {
 public:
  ConfigTree() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/tidewatch-config-XXXXXX";
    home_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(home_ + "/.ssh/conf.d");
  }
  // Removes the whole tree, including whatever a test created there without write().
  ~ConfigTree() { std::filesystem::remove_all(home_); }
  // A copy would share the directory, and the first of the two to be destroyed would remove it
  // under the other.
  ConfigTree(const ConfigTree&) = delete;
  ConfigTree& operator=(const ConfigTree&) = delete;

  // The path is relative to the home, and its directory must exist already. An existing file is
  // replaced, and the temporary stream closes at the end of the statement, so a reader that
  // follows sees the whole text.
  void write(const std::string& path, const std::string& text) const {
    std::ofstream(home_ + "/" + path) << text;
  }
  const std::string& home() const { return home_; }

 private:
  std::string home_;
};

// The hosts, or the refusal as the one element.
std::vector<std::string> listed(const std::string& home) {
  auto hosts = ssh_config_hosts(home);
  return hosts ? *hosts : std::vector<std::string>{"refused: " + hosts.error()};
}

// Patterns with * or ? and negated names are left out, and so are HostName and Match values.
// Keywords ignore case, "=" may stand for the space, and quotes and trailing comments are dropped.
// A repeated name keeps its first place, as db1 does. Relative Include paths start at ~/.ssh, and
// matches are read in sorted order, so from-a precedes from-b although b.conf is written first.
TEST(SshConfigTest, NamedHostsInFileOrderFollowingIncludes) {
  const ConfigTree tree;
  tree.write(".ssh/config",
             "# hosts\n"
             "Host db1 web-* !bastion\n"
             "  HostName 10.0.0.5\n"
             "Include conf.d/*.conf\n"
             "host   \"quoted\" db1\n"
             "Host=eq-host\n"
             "Match host db1\n"
             "Include ~/extra missing.conf\n"
             "Host *\n"
             "  User me\n"
             "Host ?x last  # a comment\n");
  tree.write(".ssh/conf.d/b.conf", "Host from-b\nInclude conf.d/a.conf\n");  // read already
  tree.write(".ssh/conf.d/a.conf", "Host from-a\n");
  tree.write(".ssh/conf.d/skip.txt", "Host not-included\n");
  tree.write("extra", "HOST extra1 extra2\n");
  const auto hosts = ssh_config_hosts(tree.home());
  ASSERT_TRUE(hosts) << hosts.error();
  EXPECT_EQ(*hosts, (std::vector<std::string>{"db1", "from-a", "from-b", "quoted", "eq-host",
                                              "extra1", "extra2", "last"}));
}

// What would read for ever, or exponentially long, is refused at once, as
// ssh refuses it; the completion (completion_test.sh) bounds the same.
TEST(SshConfigTest, EndlessFilesLoopsAndDeepNestingAreRefused) {
  const ConfigTree tree;
  const std::string fifo = tree.home() + "/.ssh/fifo";
  // Opening a FIFO for reading waits for a writer, and none comes here, so a reader that opened it
  // like a plain file would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Writes deep0 to deep16, each including the next. The config's own Include makes deep0 level 1,
  // so deep15 is level 16 and deep16 is the first one too deep. The missing deep17 is never
  // reached.
  for (int i = 0; i <= 16; ++i) {
    tree.write(".ssh/deep" + std::to_string(i), "Include deep" + std::to_string(i + 1) + "\n");
  }
  struct Case {
    std::string config;
    std::string error;
  };
  // An error refuses the whole configuration: "Host a" was read before /dev/zero, yet no partial
  // list comes back.
  const std::vector<Case> cases{
      {"Host a\nInclude /dev/zero\n", "/dev/zero is not a regular file"},
      {"Include fifo\n", fifo + " is not a regular file"},
      {"Include ~/.ssh/config\n",
       tree.home() + "/.ssh/config includes itself (ssh refuses it too)"},
      // Each file includes every file of inc/: read again along every path,
      // ten of them took minutes.
      {"Include inc/*\n", tree.home() + "/.ssh/inc/1 includes itself (ssh refuses it too)"},
      {"Include deep0\n", "Include is nested more than 16 deep at " + tree.home() +
                              "/.ssh/deep16 (ssh refuses it too)"},
      {"Include big\n", tree.home() + "/.ssh/big is larger than 1024 KiB"},
      {"Include many/*\n", "more than 256 files through Include"},
  };
  std::filesystem::create_directories(tree.home() + "/.ssh/inc");
  for (int i = 1; i <= 10; ++i) tree.write(".ssh/inc/" + std::to_string(i), "Include inc/*\n");
  // One byte over the limit, and all of it a comment, so nothing but the size can be the cause of
  // the refusal.
  tree.write(".ssh/big", std::string(kMaxConfigFileBytes + 1, '#'));
  std::filesystem::create_directories(tree.home() + "/.ssh/many");
  for (std::size_t i = 0; i <= kMaxConfigFiles; ++i) {
    // Counting from 1000 gives every name four digits, so sorted order is also numeric order.
    tree.write(".ssh/many/" + std::to_string(1000 + i), "Host h" + std::to_string(i) + "\n");
  }
  for (const Case& c : cases) {
    // The cases share one home and replace just the config, so each prepared file matters only to
    // the case whose Include leads to it.
    tree.write(".ssh/config", c.config);
    const auto hosts = ssh_config_hosts(tree.home());
    ASSERT_FALSE(hosts) << c.config;
    EXPECT_EQ(hosts.error(), "Cannot read the SSH configuration: " + c.error) << c.config;
  }
}

TEST(SshConfigTest, MissingOrUnreadableFilesGiveWhatCanBeRead) {
  const ConfigTree tree;
  // The tree has a .ssh directory but no config yet. That is an empty list, not an error.
  EXPECT_EQ(listed(tree.home()), std::vector<std::string>{});
  EXPECT_EQ(listed("/nonexistent-home"), std::vector<std::string>{});
  // An included directory is passed over and reading goes on after it, whereas a FIFO or device in
  // the same place refuses everything.
  tree.write(".ssh/config", "Host one\nInclude conf.d\nHost two\n");  // a directory
  EXPECT_EQ(listed(tree.home()), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace tidewatch
