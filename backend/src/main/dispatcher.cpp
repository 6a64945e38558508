/*
 * Routes a page's command by name to the function that does it and answers the page with JSON text
 * or an error. Dispatch picks the function on the caller's thread and posts the work to the pool,
 * so a slow command does not hold up the caller. Each task owns its reply and runs inside one
 * wrapper that turns exceptions into rejections. Tasks use the platform and the scans by
 * reference, so both must outlive them.
 */
#include "main/dispatcher.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <exception>
#include <thread>

#include "commands/commands.hpp"
#include "commands/pid_argument.hpp"
#include "text/json_text.hpp"

namespace tidewatch {
namespace {

using PortCommand = PortScans::Result (*)(PortScans&);
using PidCommand = void (*)(Platform&, Pid, const nlohmann::json& arguments, Reply&);

void answer_ports(Reply& reply, const PortListResult& ports) {
  if (ports) {
    reply.resolve(to_json(*ports));
  } else {
    reply.reject(ports.error());
  }
}

void answer_unlisted(Reply& reply,
                     const Expected<std::vector<UnlistedSocket>, std::string>& sockets) {
  if (sockets) {
    reply.resolve(to_json(*sockets));
  } else {
    reply.reject(sockets.error());
  }
}

void run_kill(Platform& platform, Pid pid, const nlohmann::json& arguments, Reply& reply) {
  const auto start_time = decode_start_time_argument(arguments, "kill_process_by_pid");
  if (!start_time) {
    reply.reject(start_time.error());
    return;
  }
  // Three outcomes: an error rejects, while true and false both resolve, so false is an answer and
  // not a failure.
  const auto killed = kill_process_by_pid(platform, pid, *start_time);
  if (killed) {
    reply.resolve(*killed ? "true" : "false");
  } else {
    reply.reject(killed.error());
  }
}

void run_check(Platform& platform, Pid pid, const nlohmann::json&, Reply& reply) {
  reply.resolve(check_process_exists(platform, pid) ? "true" : "false");
}

void run_details(Platform& platform, Pid pid, const nlohmann::json&, Reply& reply) {
  const auto details = get_process_details(platform, pid);
  if (!details) {
    reply.resolve("null");
    return;
  }
  // The page gets a two-element array, the name first and the command line second; a process
  // without details gets null instead.
  std::string json = "[";
  append_json_string(json, details->name);
  json += ',';
  append_json_string(json, details->command_line);
  json += ']';
  reply.resolve(std::move(json));
}

// Runs one command to its end on a worker. Whatever happens, the reply is
// answered: an exception (out of memory, say) becomes a rejection rather than
// a promise the page waits on forever.
template <class Work>
void run_task(Reply& reply, Work&& work) {
  try {
    work();
  } catch (const std::exception& error) {
    // An exception can come after the reply was given; a second answer must not follow.
    if (!reply.answered()) reply.reject(error.what());
  }
}

}  // namespace

void Dispatcher::dispatch(std::string_view command, nlohmann::json arguments, Reply reply) {
  // Compared in this order, byte for byte: case and white space count.
  PortCommand port_command = nullptr;
  PidCommand pid_command = nullptr;
  if (command == "get_port_info") {
    port_command = &get_port_info;
  } else if (command == "kill_process_by_pid") {
    pid_command = &run_kill;
  } else if (command == "refresh_ports") {
    port_command = &refresh_ports;
  } else if (command == "check_process_exists") {
    pid_command = &run_check;
  } else if (command == "get_process_details") {
    pid_command = &run_details;
  } else if (command == "get_unlisted_sockets") {
    Platform& platform = platform_;
    asio::post(pool_, [&platform, &scans = scans_, reply = std::move(reply)]() mutable {
      run_task(reply, [&] { answer_unlisted(reply, get_unlisted_sockets(platform, scans)); });
    });
    return;
  } else {
    // Answered on the calling thread; nothing is posted.
    reply.reject("command " + std::string(command) + " not found");
    return;
  }

  Platform& platform = platform_;
  if (port_command) {
    // The port commands take no arguments; whatever came is dropped here.
    asio::post(pool_, [&scans = scans_, port_command, reply = std::move(reply)]() mutable {
      run_task(reply, [&] { answer_ports(reply, *port_command(scans)); });
    });
    return;
  }
  // The name is copied because `command` is only a view, which may be gone when a worker starts.
  asio::post(pool_, [&platform, pid_command, name = std::string(command),
                     arguments = std::move(arguments), reply = std::move(reply)]() mutable {
    run_task(reply, [&] {
      const auto pid = decode_pid_argument(arguments, name);
      if (!pid) {
        reply.reject(pid.error());
        return;
      }
      pid_command(platform, *pid, arguments, reply);
    });
  });
}

// hardware_concurrency() may return 0 when the count is unknown; the floor then gives 4 workers. A
// count of 2 also gives 4, and 8 gives 16.
unsigned default_worker_count() { return std::max(4U, 2 * std::thread::hardware_concurrency()); }

}  // namespace tidewatch
