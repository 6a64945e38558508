#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tidewatch {

// What runs a process and would start it again after a kill: a service
// manager's unit or a container runtime. Read from where the system files
// the process (on Linux its cgroup), so it needs no privileges.
struct Supervisor {
  enum class Kind {
    service,       // a unit of the system's service manager
    user_service,  // a unit of one user's own service manager
    scope,         // a login session or an application the desktop started; never stopped
    container,
    socket,  // pid 1 listens on the process's behalf and starts it on demand
  };
  Kind kind = Kind::service;
  // service, user_service, scope, socket: the unit's name ("nginx.service").
  // For a socket the unit may be unknown (empty): pid 1 listens, but which
  // of its socket units does is not in the process's cgroup.
  std::string unit;
  // container: "docker", "podman", "containerd" or "kubernetes", and the
  // container's id cut to its first 12 hex digits, as the runtimes print it.
  std::string runtime;
  std::string id;
  // user_service and a container of one user (rootless): the user whose own
  // service manager or runtime runs it; only that user can stop it.
  std::optional<std::uint32_t> uid;
  // service: the socket unit through which pid 1 holds the same listening
  // socket; stopping only the service would let pid 1 start it again.
  std::string socket_unit;

  static Supervisor of_unit(Kind kind, std::string unit,
                            std::optional<std::uint32_t> uid = std::nullopt) {
    Supervisor supervisor;
    supervisor.kind = kind;
    supervisor.unit = std::move(unit);
    supervisor.uid = uid;
    return supervisor;
  }
  static Supervisor of_container(std::string runtime, std::string id,
                                 std::optional<std::uint32_t> uid = std::nullopt) {
    Supervisor supervisor;
    supervisor.kind = Kind::container;
    supervisor.runtime = std::move(runtime);
    supervisor.id = std::move(id);
    supervisor.uid = uid;
    return supervisor;
  }

  bool operator==(const Supervisor&) const = default;
};

// "service", "user-service", "scope", "container", "socket".
std::string_view kind_name(Supervisor::Kind kind);
std::optional<Supervisor::Kind> kind_from_name(std::string_view name);

// Whether `name` is a unit name the service manager accepts, ending in
// `suffix` (".service"): letters, digits and ":-_.\", at most one "@" after
// a non-empty prefix, at most 255 characters, and never a leading "-" (a
// program would read it as an option).
bool is_unit_name(std::string_view name, std::string_view suffix);

}  // namespace tidewatch
