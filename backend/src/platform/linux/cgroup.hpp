#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/supervisor.hpp"

namespace tidewatch {

// What supervises a process, from the text of /proc/PID/cgroup (cgroups(7)):
// the cgroup v2 line ("0::/path") and the v1 line of systemd's own hierarchy
// ("N:name=systemd:/path"), whichever names more. Nothing for a process that
// sits in no unit and no container (the root, a bare slice).
std::optional<Supervisor> supervisor_from_cgroup(std::string_view proc_pid_cgroup);

// The same for one cgroup path ("/system.slice/nginx.service").
std::optional<Supervisor> supervisor_from_cgroup_path(std::string_view path);

// The UID of the Kubernetes pod a process runs in, from the text of
// /proc/PID/cgroup, as kubelet names the pod's cgroup with either driver:
// systemd's "kubepods-burstable-pod<uid>.slice" (its dashes written as
// underscores) or cgroupfs's "/kubepods/besteffort/pod<uid>". Empty when the
// process is in no pod.
std::string kubernetes_pod_from_cgroup(std::string_view proc_pid_cgroup);

}  // namespace tidewatch
