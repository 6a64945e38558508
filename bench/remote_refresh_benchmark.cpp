// A refresh of the list as the page asks for it (get_port_info through the
// dispatcher: scan, join, encode), of this machine and of the same machine
// over SSH through the test's own sshd on 127.0.0.1 (ssh_server.hpp): over
// the shared connection, which every iteration after the first reuses, and
// with a new login each time, as without a control directory. Side by side
// in one run; as root the three lists are the same sockets.
#include <benchmark/benchmark.h>

#include <asio/thread_pool.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "page_call/dispatcher.hpp"
#include "platform/platform.hpp"
#include "ssh_server.hpp"
#include "test_support.hpp"

namespace {

using tidewatch::Dispatcher;
using tidewatch::Outcome;
using tidewatch::SshTransport;
namespace support = tidewatch::testing;

struct Setup {
  support::SshServer server;
  std::unique_ptr<SshTransport> shared;
  std::unique_ptr<SshTransport> login_each_time;

  Setup() {
    if (!server.running()) return;
    support::write_text(server.path("bench.known"), server.known_hosts_line("host_key"));
    const std::string config = server.client_config("bench", "bench.known");
    shared = server.transport(config);
    tidewatch::SshSettings settings = shared->settings();
    settings.control_directory.reset();
    login_each_time =
        std::make_unique<SshTransport>(tidewatch::system_program_runner(), std::move(settings));
  }
  ~Setup() {
    if (shared) shared->close_connections();
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
};

Setup& setup() {
  static Setup kept;
  return kept;
}

void refresh(benchmark::State& state, SshTransport* transport, const nlohmann::json& arguments) {
  if (!setup().server.running()) {
    state.SkipWithError("sshd did not start on 127.0.0.1");
    return;
  }
  asio::thread_pool pool(2);
  Dispatcher dispatcher(pool, tidewatch::system_platform(), {}, transport);
  std::size_t records = 0;
  for (auto _ : state) {
    const support::Answer answer = support::call(dispatcher, "get_port_info", arguments);
    if (answer.outcome != Outcome::resolved) {
      state.SkipWithError(answer.json.c_str());
      break;
    }
    records = nlohmann::json::parse(answer.json).size();
  }
  state.counters["records"] = static_cast<double>(records);
}

void BM_RefreshThisMachine(benchmark::State& state) {
  refresh(state, setup().shared.get(), nullptr);
}
BENCHMARK(BM_RefreshThisMachine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshOverSharedConnection(benchmark::State& state) {
  refresh(state, setup().shared.get(), {{"host", "tw-test"}});
}
BENCHMARK(BM_RefreshOverSharedConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshWithANewLoginEachTime(benchmark::State& state) {
  refresh(state, setup().login_each_time.get(), {{"host", "tw-test"}});
}
BENCHMARK(BM_RefreshWithANewLoginEachTime)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
