#include "page_call/dispatcher.hpp"

#include <asio/post.hpp>
#include <exception>

#include "page_call/command_table.hpp"

namespace tidewatch {
namespace {

// Runs one command to its end on a worker. Whatever happens, the reply is
// answered: an exception (out of memory, say) becomes a rejection rather than
// a promise the page waits on forever.
void run_task(const Command& command, const CommandCall& call, Reply& reply) {
  try {
    CommandAnswer answer = command.run(call);
    if (answer) {
      reply.resolve(std::move(*answer));
    } else {
      reply.reject(answer.error());
    }
  } catch (const std::exception& error) {
    if (!reply.answered()) reply.reject(error.what());
  }
}

}  // namespace

void Dispatcher::dispatch(std::string_view name, nlohmann::json arguments, Reply reply) {
  const Command* command = find_command(name);
  if (command == nullptr) {
    reply.reject("command " + std::string(name) + " not found");
    return;
  }
  asio::post(pool_, [command, &platform = platform_, &shared_scan = shared_scan_,
                     &port_changes = port_changes_, ssh = ssh_, stop = stop_,
                     arguments = std::move(arguments), reply = std::move(reply)]() mutable {
    run_task(*command, {platform, shared_scan, port_changes, command->name, arguments, ssh, stop},
             reply);
  });
}

}  // namespace tidewatch
