// stop_supervisor against a stand-in systemctl and docker that record their
// arguments, run through the program runner as the real ones would be.
#include "commands/stop_supervisor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.hpp"

namespace tidewatch::testing {
namespace {

// Both ids are handed to stop() as own_uid, so a test plays the ordinary user or the administrator
// whichever user really runs it. kUser also serves as the `uid` of a supervisor's owner, and the
// expected messages spell it out as 1000, so a new value here has to be changed there too.
constexpr std::uint32_t kUser = 1000;
constexpr std::uint32_t kRoot = 0;
// Twelve lowercase hex digits, the shortest id the decoder's message allows (12 to 64). The
// refusal test swaps the last digit for a g to get an id of the right length that still fails.
const std::string kId = "3f4e2b1a9c8d";

class StopSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's log. Tests
    // within one process share the name, so the file is removed before and after each of them.
    log_ = std::filesystem::temp_directory_path() /
           ("tidewatch-stand-in-" + std::to_string(::getpid()) + ".log");
    // Removing a file that does not exist is not an error here, so the first test needs no special
    // case.
    std::filesystem::remove(log_);
  }
  void TearDown() override { std::filesystem::remove(log_); }

  // What the stand-ins were run with: each run's program name and
  // arguments, one per line; empty when nothing ran.
  std::string runs() const {
    // With no log file the stream fails to open, nothing is copied and the result is the empty
    // string. That is why "nothing ran" needs no separate check.
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::optional<std::string> stop(const nlohmann::json& object, std::uint32_t own_uid,
                                  const std::string& exit = "0",
                                  const std::string& stderr_line = "") {
    // A named local, so that the variables stay set until stop_supervisor has returned; a
    // temporary would be gone before the program starts.
    ScopedEnvironment environment{
        {"STAND_IN_LOG", log_.string()}, {"STAND_IN_EXIT", exit}, {"STAND_IN_STDERR", stderr_line}};
    const auto supervisor = decode_supervisor_argument(object, "stop_supervisor");
    // The prefix tells a refusal by the decoder from one by stop_supervisor itself, since both
    // come back as plain text.
    if (!supervisor) return "decode: " + supervisor.error();
    return stop_supervisor(*runner_, *supervisor, own_uid);
  }

  std::filesystem::path log_;
  // The search is given the fixture directory alone. AMissingProgramIsNamed relies on no podman
  // being found there.
  std::unique_ptr<ProgramRunner> runner_ =
      program_runner_searching({fixture_path("stand-in-stop")});
};

// Since the log has one argument per line, a unit name or id split in two would show up as an
// extra line. The escaped instance must arrive with its backslash intact: "\\x2d" in the source is
// the four characters \x2d in the log.
TEST_F(StopSupervisorTest, RunsTheRuntimeWithTheUnitOrIdAsOneArgument) {
  struct Case {
    std::string name;
    nlohmann::json supervisor;
    std::uint32_t own_uid;
    std::string expected_run;
  };
  // For cups both units go into one systemctl run, socket first: a socket still listening could
  // start the service again on the next connection.
  const std::vector<Case> cases{
      {"system service",
       {{"kind", "service"}, {"unit", "nginx.service"}},
       kRoot,
       "systemctl\n--no-ask-password\nstop\nnginx.service\n"},
      {"socket-activated service, socket first",
       {{"kind", "service"}, {"unit", "cups.service"}, {"socket", "cups.socket"}},
       kRoot,
       "systemctl\n--no-ask-password\nstop\ncups.socket\ncups.service\n"},
      {"escaped template instance",
       {{"kind", "service"}, {"unit", "getty@tty\\x2d1.service"}},
       kRoot,
       "systemctl\n--no-ask-password\nstop\ngetty@tty\\x2d1.service\n"},
      {"pid 1's socket",
       {{"kind", "socket"}, {"unit", "ssh.socket"}},
       kRoot,
       "systemctl\n--no-ask-password\nstop\nssh.socket\n"},
      {"own user's service",
       {{"kind", "user-service"}, {"unit", "pipewire.service"}, {"uid", kUser}},
       kUser,
       "systemctl\n--user\n--no-ask-password\nstop\npipewire.service\n"},
      {"docker container",
       {{"kind", "container"}, {"runtime", "docker"}, {"id", kId}},
       kUser,
       "docker\nstop\n" + kId + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp clears the log once per test, but this loop stops several supervisors. Without this
    // line an earlier case's run could be read as this one's.
    std::filesystem::remove(log_);
    EXPECT_EQ(stop(c.supervisor, c.own_uid), std::nullopt);
    EXPECT_EQ(runs(), c.expected_run);
  }
}

// Run as kRoot, so that no administrator's command is added to the text. Of two lines on standard
// error only the first is kept; with none, the exit status is reported instead, as with 5 for
// gone.service.
TEST_F(StopSupervisorTest, AFailureGivesTheFirstLineOfStandardError) {
  EXPECT_EQ(stop({{"kind", "container"}, {"runtime", "docker"}, {"id", kId}}, kRoot, "1",
                 "Error response from daemon: No such container: " + kId + "\nsecond line"),
            "Error response from daemon: No such container: " + kId);
  EXPECT_EQ(stop({{"kind", "service"}, {"unit", "gone.service"}}, kRoot, "5"),
            "systemctl exited with status 5");
}

TEST_F(StopSupervisorTest, WithoutRightsTheAdministratorsCommandFollows) {
  const nlohmann::json nginx{{"kind", "service"}, {"unit", "nginx.service"}};
  // The answer is standard error's line, a newline, then the command to run. That command leaves
  // out the --no-ask-password which the run itself carries.
  EXPECT_EQ(stop(nginx, kUser, "4", "Failed to stop nginx.service: Access denied"),
            "Failed to stop nginx.service: Access denied\nrun as administrator: "
            "sudo systemctl stop nginx.service");
  // polkit's words, whatever the exit status.
  EXPECT_EQ(stop(nginx, kUser, "1",
                 "Failed to stop nginx.service: Interactive authentication "
                 "is required."),
            "Failed to stop nginx.service: Interactive authentication is required.\nrun as "
            "administrator: sudo systemctl stop nginx.service");
  // A unit name a shell would split is quoted.
  EXPECT_EQ(
      stop({{"kind", "service"}, {"unit", "getty@tty\\x2d1.service"}, {"socket", "getty.socket"}},
           kUser, "4", "Access denied"),
      "Access denied\nrun as administrator: sudo systemctl stop getty.socket "
      "'getty@tty\\x2d1.service'");
  // Docker's refusal comes with exit status 1, the same status as "No such container" in the test
  // above, which gets no such hint as root.
  EXPECT_EQ(stop({{"kind", "container"}, {"runtime", "docker"}, {"id", kId}}, kUser, "1",
                 "permission denied while trying to connect to the Docker daemon socket at "
                 "unix:///var/run/docker.sock"),
            "permission denied while trying to connect to the Docker daemon socket at "
            "unix:///var/run/docker.sock\nrun as administrator: sudo docker stop " +
                kId);
  // Already the administrator: nothing to add.
  EXPECT_EQ(stop(nginx, kRoot, "4", "Failed to stop nginx.service: Access denied"),
            "Failed to stop nginx.service: Access denied");
}

TEST_F(StopSupervisorTest, AMissingProgramIsNamed) {
  // The id is valid, so decoding passes and the failure comes from starting the program; error 2
  // is ENOENT.
  EXPECT_EQ(stop({{"kind", "container"}, {"runtime", "podman"}, {"id", kId}}, kRoot),
            "podman is not installed (No such file or directory (os error 2))");
}

TEST_F(StopSupervisorTest, RefusesBeforeAnythingRuns) {
  // `expected` is a plain string, so no case here can expect success: std::nullopt never equals a
  // string.
  struct Case {
    nlohmann::json supervisor;
    std::uint32_t own_uid;
    std::string expected;
  };
  // Expectations that begin with this are refused while decoding; the others decode well and are
  // refused by stop_supervisor. A socket's null unit is of the second kind, whereas a service
  // without a unit is of the first.
  const std::string invalid = "decode: invalid args ";
  // "--force.service" has the right ending but would reach systemctl looking like an option. The
  // owner cases show that a different uid is refused both for root and for another ordinary user,
  // 1001 against 1000.
  const std::vector<Case> cases{
      {{{"kind", "scope"}, {"unit", "session-2.scope"}},
       kRoot,
       "session-2.scope is a login session or an application the desktop started; stopping it "
       "would end all of it, so it is never stopped from here"},
      {{{"kind", "service"}, {"unit", "nginx.service; reboot"}},
       kRoot,
       invalid + "`unit` for command `stop_supervisor`: \"nginx.service; reboot\" is not a unit "
                 "name ending in .service"},
      {{{"kind", "service"}, {"unit", "$(reboot).service"}},
       kRoot,
       invalid + "`unit` for command `stop_supervisor`: \"$(reboot).service\" is not a unit name "
                 "ending in .service"},
      {{{"kind", "service"}, {"unit", "--force.service"}},
       kRoot,
       invalid + "`unit` for command `stop_supervisor`: \"--force.service\" is not a unit name "
                 "ending in .service"},
      {{{"kind", "service"}, {"unit", "session-2.scope"}},
       kRoot,
       invalid + "`unit` for command `stop_supervisor`: \"session-2.scope\" is not a unit name "
                 "ending in .service"},
      {{{"kind", "service"}, {"unit", "a.service"}, {"socket", "b.socket && reboot"}},
       kRoot,
       invalid + "`socket` for command `stop_supervisor`: \"b.socket && reboot\" is not a unit "
                 "name ending in .socket"},
      {{{"kind", "service"}},
       kRoot,
       invalid + "`unit` for command `stop_supervisor`: command stop_supervisor missing "
                 "required key unit"},
      {{{"kind", "process"}, {"unit", "a.service"}},
       kRoot,
       invalid + "`kind` for command `stop_supervisor`: unknown kind \"process\", expected "
                 "service, user-service, scope, container or socket"},
      {nlohmann::json::array(), kRoot,
       invalid + "`kind` for command `stop_supervisor`: command stop_supervisor missing "
                 "required key kind"},
      {{{"kind", 3}},
       kRoot,
       invalid + "`kind` for command `stop_supervisor`: invalid type: integer `3`, "
                 "expected a string"},
      {{{"kind", "container"}, {"runtime", "docker"}, {"id", "3f4e2b1a9c8g"}},
       kRoot,
       invalid + "`id` for command `stop_supervisor`: \"3f4e2b1a9c8g\" is not a container id "
                 "(12 to 64 lowercase hex digits)"},
      {{{"kind", "container"}, {"runtime", "docker"}, {"id", "-t 1 " + kId}},
       kRoot,
       invalid + "`id` for command `stop_supervisor`: \"-t 1 " + kId +
           "\" is not a container id (12 to 64 lowercase hex digits)"},
      {{{"kind", "container"}, {"runtime", "lxc"}, {"id", kId}},
       kRoot,
       invalid + "`runtime` for command `stop_supervisor`: unknown runtime \"lxc\", expected "
                 "docker, podman, containerd or kubernetes"},
      {{{"kind", "container"}, {"runtime", "kubernetes"}, {"id", kId}},
       kRoot,
       "kubernetes starts container " + kId +
           " again as long as its pod exists; scale down or delete the pod (kubectl) instead"},
      {{{"kind", "user-service"}, {"unit", "pipewire.service"}, {"uid", kUser}},
       kRoot,
       "pipewire.service belongs to user 1000, and only that user can stop it: systemctl --user "
       "stop pipewire.service"},
      {{{"kind", "container"}, {"runtime", "podman"}, {"id", kId}, {"uid", kUser}},
       1001,
       "podman container " + kId +
           " belongs to user 1000, and only that user can stop it: "
           "podman stop " +
           kId},
      {{{"kind", "socket"}, {"unit", nullptr}},
       kRoot,
       "pid 1 listens on this port for a socket unit whose name is not known here; systemctl "
       "list-sockets names it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.supervisor.dump());
    EXPECT_EQ(stop(c.supervisor, c.own_uid), c.expected);
    // The log is not cleared between cases, as none may write to it. If one does, the cases after
    // it fail here too, so look at the first failure.
    EXPECT_EQ(runs(), "");
  }
}

}  // namespace
}  // namespace tidewatch::testing
