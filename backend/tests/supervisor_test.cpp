#include "platform/supervisor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/cgroup.hpp"
#include "port_scanner/port_scanner.hpp"

namespace tidewatch {
namespace {

const std::string kId = "3f4e2b1a9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f";
// The first 12 of the 64 characters of kId. The cgroup texts carry the long form and the expected
// containers this one, so each container case also checks the shortening.
const std::string kShortId = "3f4e2b1a9c8d";

Supervisor service(std::string unit) {
  return Supervisor::of_unit(Supervisor::Kind::service, std::move(unit));
}
Supervisor user_service(std::string unit, std::uint32_t uid) {
  return Supervisor::of_unit(Supervisor::Kind::user_service, std::move(unit), uid);
}
Supervisor scope(std::string unit) {
  return Supervisor::of_unit(Supervisor::Kind::scope, std::move(unit));
}
// Without a uid the container is a system-wide one; the rootless podman case passes 1000, taken
// from the user manager in its path.
Supervisor container(std::string runtime, std::optional<std::uint32_t> uid = std::nullopt) {
  return Supervisor::of_container(std::move(runtime), kShortId, uid);
}

// cgroup v1 beside v2, as systemd's hybrid mode (Ubuntu 20.04, Debian 10)
// writes it: every controller's hierarchy, then systemd's own, then v2.
std::string hybrid(const std::string& controllers_path, const std::string& systemd_path,
                   const std::string& unified_path) {
  // The v2 line comes last and may be just "/", as in the cgroupfs driver cases, so there the
  // answer has to come from a v1 line.
  return "12:freezer:" + controllers_path + "\n11:memory:" + controllers_path +
         "\n5:cpu,cpuacct:" + controllers_path + "\n1:name=systemd:" + systemd_path +
         "\n0::" + unified_path + "\n";
}

TEST(SupervisorFromCgroupTest, ReadsRealWorldCgroupFiles) {
  struct Case {
    std::string name;
    std::string cgroup;
    std::optional<Supervisor> expected;
  };
  // The pod's slices decide the runtime: a cri-containerd scope below this prefix is expected as
  // kubernetes, while the same scope name below system.slice is expected as containerd.
  const std::string kube_pod =
      "/kubepods.slice/kubepods-burstable.slice/"
      "kubepods-burstable-pod1a2b3c4d_5e6f_7a8b_9c0d_1e2f3a4b5c6d.slice/";
  // An expected std::nullopt means that the text names no supervisor. Several cases come in near
  // pairs that differ in one detail, such as the full id against its 12-character form under
  // /docker/, or libpod- against libpod-conmon-, so a looser match breaks one of the two.
  const std::vector<Case> cases{
      {"system service, v2", "0::/system.slice/nginx.service\n", service("nginx.service")},
      {"system service, v1 hybrid",
       hybrid("/system.slice/nginx.service", "/system.slice/nginx.service",
              "/system.slice/nginx.service"),
       service("nginx.service")},
      {"system service, v1 only (no v2 line)",
       "4:memory:/system.slice/postgresql@15-main.service\n"
       "1:name=systemd:/system.slice/postgresql@15-main.service\n",
       service("postgresql@15-main.service")},
      {"a service's own sub-cgroup (Delegate=yes)", "0::/system.slice/buildkitd.service/payload\n",
       service("buildkitd.service")},
      {"user service",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/pipewire.service\n",
       user_service("pipewire.service", 1000)},
      {"user session scope", "0::/user.slice/user-1000.slice/session-2.scope\n",
       scope("session-2.scope")},
      {"desktop app scope",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-gnome-firefox-1234.scope\n",
       scope("app-gnome-firefox-1234.scope")},
      {"pid 1", "0::/init.scope\n", scope("init.scope")},
      {"a user's own service manager",
       "0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", scope("init.scope")},
      {"the user manager's bare cgroup", "0::/user.slice/user-1000.slice/user@1000.service\n",
       std::nullopt},
      {"docker, systemd driver", "0::/system.slice/docker-" + kId + ".scope\n",
       container("docker")},
      {"docker, cgroupfs driver on v1", hybrid("/docker/" + kId, "/docker/" + kId, "/"),
       container("docker")},
      {"docker, cgroupfs driver on v2", "0::/docker/" + kId + "\n", container("docker")},
      {"rootful podman", "0::/machine.slice/libpod-" + kId + ".scope/container\n",
       container("podman")},
      {"rootless podman under the user's manager",
       "0::/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kId +
           ".scope/container\n",
       container("podman", 1000)},
      {"podman's monitor is no container", "0::/machine.slice/libpod-conmon-" + kId + ".scope\n",
       scope("libpod-conmon-" + kId + ".scope")},
      {"kubernetes, containerd", "0::" + kube_pod + "cri-containerd-" + kId + ".scope\n",
       container("kubernetes")},
      {"kubernetes, cri-o", "0::" + kube_pod + "crio-" + kId + ".scope\n", container("kubernetes")},
      {"kubernetes, cgroupfs driver on v1",
       hybrid("/kubepods/besteffort/pod1a2b3c4d-5e6f/" + kId,
              "/kubepods/besteffort/pod1a2b3c4d-5e6f/" + kId, "/"),
       container("kubernetes")},
      {"containerd without kubernetes", "0::/system.slice/cri-containerd-" + kId + ".scope\n",
       container("containerd")},
      {"v1 names a container, v2 only a slice",
       "1:name=systemd:/docker/" + kId + "\n0::/system.slice\n", container("docker")},
      {"cgroup removed since", "0::/system.slice/old.service (deleted)\n", service("old.service")},
      {"root cgroup", "0::/\n", std::nullopt},
      {"a bare slice", "0::/user.slice/user-1000.slice\n", std::nullopt},
      {"v1 with all at the root", hybrid("/", "/", "/"), std::nullopt},
      {"only controller hierarchies", "4:memory:/system.slice/nginx.service\n", std::nullopt},
      {"a short hex name is no container id", "0::/docker/3f4e2b1a9c8d\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"not a cgroup file", "garbage without colons\n\n::\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure below, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    const std::optional<Supervisor> found = supervisor_from_cgroup(c.cgroup);
    // Has to be fatal and come first: c.expected is dereferenced below whenever something was
    // found. A mismatch here ends the whole test, so later cases do not run.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      // Compared by name as well, so that a wrong kind shows up as readable text.
      EXPECT_EQ(kind_name(found->kind), kind_name(c.expected->kind));
      EXPECT_EQ(*found, *c.expected) << found->unit << found->runtime << found->id;
    }
  }
}

TEST(KubernetesPodFromCgroupTest, ReadsThePodUidWithEitherDriver) {
  struct Case {
    std::string name;
    std::string cgroup;
    std::string pod;
  };
  const std::string kUid = "1a2b3c4d-5e6f-7a8b-9c0d-1e2f3a4b5c6d";
  const std::string kEscapedUid = "1a2b3c4d_5e6f_7a8b_9c0d_1e2f3a4b5c6d";
  // A static pod's UID is a hash of its manifest, with no dashes.
  const std::string kStaticUid = "6b4a8f5b2b0d1e3c9a7f5e4d3c2b1a09";
  const std::string container = "/cri-containerd-" + kId + ".scope\n";
  const std::vector<Case> cases{
      {"systemd driver, burstable",
       "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kEscapedUid +
           ".slice" + container,
       kUid},
      {"systemd driver, best effort",
       "0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + kEscapedUid +
           ".slice" + container,
       kUid},
      {"systemd driver, guaranteed (no class level)",
       "0::/kubepods.slice/kubepods-pod" + kEscapedUid + ".slice" + container, kUid},
      {"systemd driver, the pod's own cgroup",
       "0::/kubepods.slice/kubepods-pod" + kEscapedUid + ".slice\n", kUid},
      {"systemd driver under kubelet's own cgroup (kind)",
       "0::/kubelet.slice/kubelet-kubepods.slice/kubelet-kubepods-besteffort.slice/"
       "kubelet-kubepods-besteffort-pod" +
           kEscapedUid + ".slice" + container,
       kUid},
      {"systemd driver, a static pod",
       "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kStaticUid +
           ".slice" + container,
       kStaticUid},
      {"cgroupfs driver on v1",
       hybrid("/kubepods/besteffort/pod" + kUid + "/" + kId,
              "/kubepods/besteffort/pod" + kUid + "/" + kId, "/"),
       kUid},
      {"cgroupfs driver, guaranteed", "0::/kubepods/pod" + kUid + "/" + kId + "\n", kUid},
      {"cgroupfs driver, a static pod",
       "0::/kubepods/burstable/pod" + kStaticUid + "/" + kId + "\n", kStaticUid},
      {"pod cgroup removed since", "0::/kubepods/burstable/pod" + kUid + " (deleted)\n", kUid},
      {"a QoS class cgroup holds no pod", "0::/kubepods.slice/kubepods-burstable.slice\n", ""},
      {"docker", "0::/system.slice/docker-" + kId + ".scope\n", ""},
      {"a slice that only looks like a pod's",
       "0::/user.slice/mypods-pod" + kEscapedUid + ".slice\n", ""},
      {"pod outside kubepods", "0::/machine/pod" + kUid + "/" + kId + "\n", ""},
      {"not hex", "0::/kubepods/burstable/podnotauid/" + kId + "\n", ""},
      {"no UID", "0::/kubepods.slice/kubepods-burstable-pod.slice\n", ""},
      {"a slice named with the UID's own dashes gives no piece of it",
       "0::/kubepods.slice/kubepods-burstable-pod" + kUid + ".slice\n", ""},
      {"root cgroup", "0::/\n", ""},
      {"empty", "", ""},
      {"not a cgroup file", "garbage without colons\n\n::\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kubernetes_pod_from_cgroup(c.cgroup), c.pod) << c.name;
  }
}

TEST(UnitNameTest, AcceptsOnlyUnitNamesWithTheSuffix) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The suffix counts towards the length: 247 + 8 characters make 255 and pass, one more fails.
  // The doubled backslash is a single one in the string, as systemd's escaping writes it, and is
  // accepted, while spaces, slashes, shell characters, a trailing line feed and non-ASCII letters
  // are refused.
  const std::vector<Case> cases{
      {"nginx.service", true},
      {"postgresql@15-main.service", true},
      {"systemd-fsck@dev-disk-by\\x2duuid-1234.service", true},
      {"a:b_c.d.service", true},
      {std::string(247, 'a') + ".service", true},  // 255 characters
      {std::string(248, 'a') + ".service", false},
      {".service", false},
      {"-.service", false},  // would read as an option
      {"--now.service", false},
      {"@foo.service", false},
      {"a@b@c.service", false},
      {"nginx.socket", false},
      {"nginx", false},
      {"nginx.service; rm -rf /", false},
      {"nginx$(reboot).service", false},
      {"ng inx.service", false},
      {"nginx.service\n", false},
      {"../nginx.service", false},
      {"nginx/x.service", false},
      {"ñginx.service", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_unit_name(c.name, ".service"), c.valid) << c.name;
  }
}

TEST(SupervisorKindTest, NamesRoundTrip) {
  // A kind added to the enum is covered only once it is listed here too.
  for (auto kind :
       {Supervisor::Kind::service, Supervisor::Kind::user_service, Supervisor::Kind::scope,
        Supervisor::Kind::container, Supervisor::Kind::socket}) {
    EXPECT_EQ(kind_from_name(kind_name(kind)), kind);
  }
  // Matching is case-sensitive, and an unknown or empty name gives no kind instead of a default
  // one.
  EXPECT_EQ(kind_from_name("Service"), std::nullopt);
  EXPECT_EQ(kind_from_name(""), std::nullopt);
}

TEST(SocketActivationTest, PidOneAndTheServiceSharingItsSocketNameTheSocketUnit) {
  // Builds a record with just the fields this test varies; the others keep their defaults. Records
  // with the same socket_id stand for processes holding the same socket.
  const auto record = [](Pid pid, std::string name, std::string socket_id,
                         std::optional<Supervisor> supervisor) {
    PortInfo info;
    info.pid = pid;
    info.process_name = std::move(name);
    info.socket_id = std::move(socket_id);
    info.supervisor = std::move(supervisor);
    return info;
  };
  const Supervisor init = scope("init.scope");
  std::vector<PortInfo> records{
      record(1, "systemd", "11", init),
      record(812, "cupsd", "11", service("cups.service")),
      record(1, "systemd", "12", init),  // no one started yet
      record(1, "systemd", "13", init),
      record(940, "sshd", "13", service("sshd@3-10.0.0.1:22-10.0.0.9:51234.service")),
      record(955, "nginx", "14", service("nginx.service")),  // pid 1 holds no socket of its
  };
  mark_socket_activation(records);
  // Socket "11" is held by pid 1 and by cupsd, whose cups.service gives the name cups.socket. Pid
  // 1's record changes from init.scope to that socket unit.
  EXPECT_EQ(records[0].supervisor, Supervisor::of_unit(Supervisor::Kind::socket, "cups.socket"));
  Supervisor cups = service("cups.service");
  // The service stays the supervisor of its own record and only gains the name of the socket unit.
  cups.socket_unit = "cups.socket";
  EXPECT_EQ(records[1].supervisor, cups);
  // Only pid 1 holds socket "12", so the kind is known but the unit name stays empty.
  EXPECT_EQ(records[2].supervisor, Supervisor::of_unit(Supervisor::Kind::socket, ""));
  // For an instance of a template the part from the "@" on is dropped: sshd@3-….service leads to
  // sshd.socket.
  EXPECT_EQ(records[3].supervisor, Supervisor::of_unit(Supervisor::Kind::socket, "sshd.socket"));
  EXPECT_EQ(records[4].supervisor->socket_unit, "sshd.socket");
  EXPECT_EQ(records[5].supervisor, service("nginx.service"));

  // Where pid 1 is not the service manager (a container's init), its
  // sockets are its own.
  std::vector<PortInfo> in_container{record(1, "tini", "21", std::nullopt),
                                     record(7, "app", "21", service("app.service"))};
  // Copied before the call, which works in place. Both records share socket "21", yet neither may
  // change, because pid 1 has no supervisor here, unlike the init.scope above.
  const std::vector<PortInfo> unchanged = in_container;
  mark_socket_activation(in_container);
  EXPECT_EQ(in_container, unchanged);
}

}  // namespace
}  // namespace tidewatch
