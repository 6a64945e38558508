// tidewatch-invoke COMMAND [ARGS-JSON]
//
// Runs one page command through the same dispatcher and thread pool as the
// window and prints its answer as one line, "resolve <json>" or
// "reject <json>". For scripts, benchmarks and checks without a window.
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "main/worker_count.hpp"
#include "page_call/command_table.hpp"
#include "page_call/dispatcher.hpp"
#include "platform/platform.hpp"
#include "remote/ssh_transport.hpp"

namespace {

constexpr int kUsageError = 2;

// The command table's names as a list in prose ("a, b or c"), wrapped to
// the usage's second column.
std::string command_list() {
  constexpr std::size_t kIndent = 13;
  constexpr std::size_t kWidth = 72;
  const auto commands = tidewatch::command_table();
  std::string text;
  std::size_t column = kIndent;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    std::string item(commands[i].name);
    if (i + 2 < commands.size()) item += ',';
    if (i + 2 == commands.size()) item += " or";
    if (i > 0 && column + 1 + item.size() > kWidth) {
      text += "\n" + std::string(kIndent, ' ');
      column = kIndent;
    } else if (i > 0) {
      text += ' ';
      ++column;
    }
    text += item;
    column += item.size();
  }
  return text;
}

int usage(const char* problem) {
  std::cerr << "tidewatch-invoke: " << problem << "\n"
            << "usage: tidewatch-invoke COMMAND [ARGS-JSON]\n"
            << "  COMMAND    " << command_list() << "\n"
            << "  ARGS-JSON  the argument object, for example '{\"pid\": 1234}'\n";
  return kUsageError;
}

int invoke(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage("expected a command and at most one argument object");

  nlohmann::json arguments;  // null: no argument object at all
  if (argc == 3) {
    arguments = nlohmann::json::parse(argv[2], nullptr, /*allow_exceptions=*/false);
    if (arguments.is_discarded()) return usage("ARGS-JSON is not valid JSON");
  }

  asio::thread_pool pool(tidewatch::default_worker_count());
  tidewatch::Dispatcher dispatcher(pool, tidewatch::system_platform(), {},
                                   &tidewatch::system_ssh_transport());

  // The answer is written where it is made: a list's answer is a large
  // string, not worth a copy to hand it to this thread.
  std::promise<void> answered;
  auto written = answered.get_future();
  dispatcher.dispatch(
      argv[1], std::move(arguments),
      tidewatch::Reply([&answered](tidewatch::Outcome outcome, const std::string& json) {
        std::fputs(outcome == tidewatch::Outcome::resolved ? "resolve " : "reject ", stdout);
        std::fwrite(json.data(), 1, json.size(), stdout);
        std::fputc('\n', stdout);
        answered.set_value();
      }));
  written.get();
  pool.join();
  tidewatch::system_ssh_transport().close_connections();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Starting the worker threads can fail (out of resources); say so rather
  // than end in std::terminate.
  try {
    return invoke(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "tidewatch-invoke: " << error.what() << "\n";
  } catch (...) {
    std::cerr << "tidewatch-invoke: unknown failure\n";
  }
  return 1;
}
