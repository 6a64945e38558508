// Parse, join with the process table and JSON-encode a synthetic lsof output:
// the back end's own share of a get_port_info call, without lsof and /proc.
// And the whole answer of get_port_changes to the same records, in objects
// and in columns: what the page's first load costs the back end beyond that.
#include <benchmark/benchmark.h>

#include <string>

#include "commands/port_changes.hpp"
#include "platform/process_snapshot.hpp"
#include "port_scanner/lsof_parser.hpp"
#include "port_scanner/port_info.hpp"
#include "port_scanner/port_scanner.hpp"

namespace {

// The 300 processes of the output, answered from memory; every seventh is
// gone, so its records say "Unknown".
class SyntheticProcesses final : public tidewatch::ProcessTable {
 public:
  std::vector<tidewatch::Pid> list_pids() override {
    std::vector<tidewatch::Pid> pids;
    for (tidewatch::Pid pid = 1000; pid < 1300; ++pid) {
      if (pid % 7 != 0) pids.push_back(pid);
    }
    return pids;
  }
  std::optional<std::string> read_name(tidewatch::Pid) override { return "node"; }
  std::optional<std::vector<std::string>> read_arguments(tidewatch::Pid pid) override {
    return std::vector<std::string>{"/usr/bin/node", "/srv/app/server.js", "--port",
                                    std::to_string(pid)};
  }
  std::optional<tidewatch::ProcessStatus> read_status(tidewatch::Pid) override {
    return tidewatch::ProcessStatus{.start_time = "4242", .ended = false};
  }
  std::optional<tidewatch::Supervisor> read_supervisor(tidewatch::Pid) override {
    return tidewatch::Supervisor::of_unit(tidewatch::Supervisor::Kind::service, "node-app.service");
  }
};

std::string synthetic_output(int lines) {
  std::string output = "COMMAND     PID   USER   FD   TYPE  DEVICE SIZE/OFF NODE NAME\n";
  for (int i = 0; i < lines; ++i) {
    const int pid = 1000 + i % 300;
    switch (i % 3) {
      case 0:
        output += "node      " + std::to_string(pid) + " user   23u  IPv4 0xfe1" +
                  std::to_string(i) +
                  "      0t0  TCP 127.0.0.1:" + std::to_string(1024 + i % 60000) + " (LISTEN)\n";
        break;
      case 1:
        output += "chromium  " + std::to_string(pid) + " user   41u  IPv6 0xfe2" +
                  std::to_string(i) +
                  "      0t0  TCP [2001:db8::1]:" + std::to_string(40000 + i % 20000) +
                  "->[2001:db8::2]:443 (ESTABLISHED)\n";
        break;
      default:
        output += "avahi-dae " + std::to_string(pid) + " avahi  12u  IPv4 0xfe3" +
                  std::to_string(i) + "      0t0  UDP *:" + std::to_string(5353 + i % 100) + "\n";
    }
  }
  return output;
}

void parse_and_encode(benchmark::State& state) {
  const std::string output = synthetic_output(static_cast<int>(state.range(0)));
  SyntheticProcesses processes;
  for (auto _ : state) {
    tidewatch::ProcessSnapshot snapshot(processes);
    tidewatch::ProcessJoin join(snapshot);
    join.reserve(static_cast<std::size_t>(state.range(0)));
    tidewatch::LsofOutputParser parser(
        [&join](tidewatch::SocketLine&& line) { join.add(std::move(line)); });
    parser.feed(output);
    parser.finish();
    std::string json = tidewatch::to_json(join.take());
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
  state.counters["lines"] = static_cast<double>(state.range(0));
}
BENCHMARK(parse_and_encode)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The scan of `records` synthetic sockets, as get_port_changes gets it.
tidewatch::SharedScan::Result synthetic_scan(int records) {
  const std::string output = synthetic_output(records);
  SyntheticProcesses processes;
  tidewatch::ProcessSnapshot snapshot(processes);
  tidewatch::ProcessJoin join(snapshot);
  tidewatch::LsofOutputParser parser(
      [&join](tidewatch::SocketLine&& line) { join.add(std::move(line)); });
  parser.feed(output);
  parser.finish();
  return std::make_shared<const tidewatch::PortScan>(
      tidewatch::PortListResult(join.take()),
      tidewatch::SocketListResult(std::vector<tidewatch::KernelSocket>{}),
      tidewatch::SocketListResult(std::vector<tidewatch::KernelSocket>{}));
}

void whole_changes_answer(benchmark::State& state) {
  const auto scan = synthetic_scan(static_cast<int>(state.range(0)));
  const auto form =
      state.range(1) != 0 ? tidewatch::RecordForm::columns : tidewatch::RecordForm::objects;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new keeper each time: every call a first load.
    std::string json = tidewatch::PortChanges().answer("", std::nullopt, scan, form);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(whole_changes_answer)
    ->ArgNames({"records", "columns"})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

// A refresh in which nothing changed: the answer told against the last one,
// which is what the back end spends on every timer tick of a quiet machine.
void unchanged_changes_answer(benchmark::State& state) {
  const auto scan = synthetic_scan(static_cast<int>(state.range(0)));
  tidewatch::PortChanges changes;
  const auto generation_of = [](const std::string& answer) {
    return std::stoull(answer.substr(answer.find(':') + 1));
  };
  std::uint64_t generation = generation_of(changes.answer("", std::nullopt, scan));
  for (auto _ : state) {
    const std::string json = changes.answer("", generation, scan);
    generation = generation_of(json);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(unchanged_changes_answer)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
