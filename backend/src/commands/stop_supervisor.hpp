#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "platform/program_runner.hpp"
#include "platform/supervisor.hpp"

namespace tidewatch {

// Reads a supervisor object, as records carry it, from a command's argument
// object. On failure, the full text the page receives:
//   invalid args `MEMBER` for command `NAME`: DESCRIPTION
// A unit name, runtime or container id that could not be a real one fails
// here, before anything runs.
Expected<Supervisor, std::string> decode_supervisor_argument(const nlohmann::json& arguments,
                                                             std::string_view command);

// A program to run, from the system's own directories, and its arguments.
struct StopCommand {
  std::string program;
  std::vector<std::string> arguments;
};

// What stops `supervisor` when this program runs as `own_uid`, or why
// nothing here may.
Expected<StopCommand, std::string> stop_command_for(const Supervisor& supervisor,
                                                    std::uint32_t own_uid);

// The line an administrator types to do the same, quoted for a POSIX shell:
// "sudo systemctl stop nginx.service".
std::string administrator_command(const StopCommand& command);

// Marks the part of a rejection that an administrator can run.
inline constexpr std::string_view kAdministratorMarker = "\nrun as administrator: ";

// Stops the unit or container. Nothing when the program succeeded; otherwise
// the first line of its standard error (or what kept it from running), and
// when the refusal was for want of rights, kAdministratorMarker and
// administrator_command().
std::optional<std::string> stop_supervisor(ProgramRunner& runner, const Supervisor& supervisor,
                                           std::uint32_t own_uid);

}  // namespace tidewatch
