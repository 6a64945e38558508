// Reads supervisors from cgroup paths as systemd and the container runtimes
// name them (systemd.unit(5), systemd.slice(5); docker, podman, containerd
// and kubelet with either cgroup driver).
#include "platform/linux/cgroup.hpp"

#include <algorithm>
#include <vector>

#include "text/numbers.hpp"

namespace tidewatch {
namespace {

// Runtimes name a container by 64 hex digits and print the first 12.
constexpr std::size_t kContainerIdLength = 64;
constexpr std::size_t kShortIdLength = 12;

bool is_container_id(std::string_view text) {
  return text.size() == kContainerIdLength && is_lowercase_hex(text);
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The id in "<prefix><id><suffix>", or empty.
std::string_view id_between(std::string_view part, std::string_view prefix,
                            std::string_view suffix) {
  if (!part.starts_with(prefix) || !part.ends_with(suffix)) return {};
  const std::string_view id =
      part.substr(prefix.size(), part.size() - prefix.size() - suffix.size());
  return is_container_id(id) ? id : std::string_view{};
}

// "user@1000.service": the uid of that user's service manager.
std::optional<std::uint32_t> user_manager_uid(std::string_view part) {
  constexpr std::string_view kPrefix = "user@";
  constexpr std::string_view kSuffix = ".service";
  if (!part.starts_with(kPrefix) || !part.ends_with(kSuffix)) return std::nullopt;
  return parse_unsigned<std::uint32_t>(
      part.substr(kPrefix.size(), part.size() - kPrefix.size() - kSuffix.size()));
}

// The container named by parts[index], if it names one.
std::optional<Supervisor> container_at(const std::vector<std::string_view>& parts,
                                       std::size_t index, bool under_kubepods,
                                       std::optional<std::uint32_t> user) {
  const std::string_view part = parts[index];
  const auto container = [](std::string_view runtime, std::string_view id,
                            std::optional<std::uint32_t> uid = std::nullopt) {
    return Supervisor::of_container(std::string(runtime), std::string(id.substr(0, kShortIdLength)),
                                    uid);
  };
  if (auto id = id_between(part, "docker-", ".scope"); !id.empty()) return container("docker", id);
  // cgroupfs driver: /docker/<id>
  if (index > 0 && parts[index - 1] == "docker" && is_container_id(part)) {
    return container("docker", part);
  }
  // libpod-conmon-<id>.scope holds podman's monitor, not the container. A
  // rootless podman's containers sit under their user's manager.
  if (auto id = id_between(part, "libpod-", ".scope"); !id.empty()) {
    return container("podman", id, user);
  }
  if (auto id = id_between(part, "libpod-", ""); !id.empty()) return container("podman", id, user);
  if (auto id = id_between(part, "cri-containerd-", ".scope"); !id.empty()) {
    return container(under_kubepods ? "kubernetes" : "containerd", id);
  }
  if (auto id = id_between(part, "crio-", ".scope"); !id.empty())
    return container("kubernetes", id);
  // kubelet's cgroupfs driver: /kubepods/besteffort/pod<uid>/<id>
  if (under_kubepods && is_container_id(part)) return container("kubernetes", part);
  return std::nullopt;
}

// What follows "pod" in a pod's cgroup name, if it is a UID written with
// `separator` between its groups of hex digits. A static pod's UID is a hash
// with no separators at all.
std::string_view pod_uid(std::string_view name, char separator) {
  if (!name.starts_with("pod")) return {};
  const std::string_view uid = name.substr(3);
  const bool is_uid = !uid.empty() && std::all_of(uid.begin(), uid.end(), [separator](char c) {
    return c == separator || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  return is_uid ? uid : std::string_view{};
}

// systemd's driver: "kubepods-burstable-pod<uid>.slice", "kubepods-pod<uid>.slice",
// or with kubelet's own cgroup before it ("kubelet-kubepods-besteffort-pod<uid>.slice").
// systemd reads a dash in a slice's name as a level of the hierarchy, so
// kubelet writes the UID's dashes as underscores.
std::string_view pod_uid_of_slice(std::string_view part) {
  constexpr std::string_view kSuffix = ".slice";
  if (!part.ends_with(kSuffix)) return {};
  const std::string_view name = part.substr(0, part.size() - kSuffix.size());
  const std::size_t last_dash = name.rfind('-');
  if (last_dash == std::string_view::npos) return {};
  const std::string_view levels = name.substr(0, last_dash + 1);
  if (!levels.starts_with("kubepods-") && levels.find("-kubepods-") == std::string_view::npos) {
    return {};
  }
  return pod_uid(name.substr(last_dash + 1), '_');
}

// The pod's UID in one cgroup path, with dashes; empty when it names none.
std::string kubernetes_pod_from_cgroup_path(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  const std::vector<std::string_view> parts = components(path);
  bool under_kubepods = false;
  for (const std::string_view part : parts) {
    if (const std::string_view uid = pod_uid_of_slice(part); !uid.empty()) {
      std::string dashed(uid);
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      return dashed;
    }
    // cgroupfs's driver: /kubepods/burstable/pod<uid>/, /kubepods/pod<uid>/
    if (under_kubepods) {
      if (const std::string_view uid = pod_uid(part, '-'); !uid.empty()) return std::string(uid);
    }
    under_kubepods = under_kubepods || part == "kubepods";
  }
  return {};
}

}  // namespace

std::optional<Supervisor> supervisor_from_cgroup_path(std::string_view path) {
  // A cgroup removed while the process still sits in it.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  const std::vector<std::string_view> parts = components(path);

  const bool under_kubepods = std::any_of(parts.begin(), parts.end(), [](std::string_view part) {
    return part.starts_with("kubepods");
  });
  std::optional<std::uint32_t> user;
  std::optional<Supervisor> found;
  // Outermost first: a user's manager encloses its units and containers, and
  // the innermost unit or container is the one that runs the process.
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const std::string_view part = parts[index];
    if (auto uid = user_manager_uid(part)) {
      user = uid;
      found.reset();  // the manager itself is no one's supervisor to stop
      continue;
    }
    // Whatever unit encloses a container only runs the container.
    if (auto container = container_at(parts, index, under_kubepods, user)) return container;
    if (part.ends_with(".service")) {
      found = Supervisor::of_unit(user ? Supervisor::Kind::user_service : Supervisor::Kind::service,
                                  std::string(part), user);
    } else if (part.ends_with(".scope")) {
      found = Supervisor::of_unit(Supervisor::Kind::scope, std::string(part));
    }
  }
  return found;
}

namespace {

// Calls `on_line(hierarchy, controllers, path)` for each line of
// /proc/PID/cgroup, "hierarchy-ID:controller-list:cgroup-path", until it
// returns true; the path may hold colons.
template <class OnLine>
void for_each_cgroup_line(std::string_view proc_pid_cgroup, OnLine&& on_line) {
  std::string_view rest = proc_pid_cgroup;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    if (on_line(line.substr(0, first), line.substr(first + 1, second - first - 1),
                line.substr(second + 1))) {
      return;
    }
  }
}

}  // namespace

std::optional<Supervisor> supervisor_from_cgroup(std::string_view proc_pid_cgroup) {
  std::optional<Supervisor> unified;
  std::optional<Supervisor> systemd_v1;
  for_each_cgroup_line(proc_pid_cgroup, [&](std::string_view hierarchy,
                                            std::string_view controllers, std::string_view path) {
    if (hierarchy == "0" && controllers.empty()) {
      unified = supervisor_from_cgroup_path(path);
    } else if (controllers == "name=systemd") {
      systemd_v1 = supervisor_from_cgroup_path(path);
    }
    return false;
  });
  // On a hybrid system both name the same unit; where they differ, a
  // container in either wins, then the unified hierarchy, the one systemd
  // manages today.
  const auto is_container = [](const std::optional<Supervisor>& supervisor) {
    return supervisor && supervisor->kind == Supervisor::Kind::container;
  };
  if (is_container(unified)) return unified;
  if (is_container(systemd_v1)) return systemd_v1;
  return unified ? unified : systemd_v1;
}

std::string kubernetes_pod_from_cgroup(std::string_view proc_pid_cgroup) {
  // Every hierarchy of cgroup v1 files the process under the same pod, as
  // the unified one does; the first line that names a pod says it.
  std::string pod;
  for_each_cgroup_line(proc_pid_cgroup,
                       [&pod](std::string_view, std::string_view, std::string_view path) {
                         pod = kubernetes_pod_from_cgroup_path(path);
                         return !pod.empty();
                       });
  return pod;
}

}  // namespace tidewatch
