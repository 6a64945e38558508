// The owner walk over whatever processes and sockets the machine holds
// (`hold_sockets N` holds N of them first), on 1, 2, 4 and 8 threads and on
// the number the walk picks for itself.
#include <benchmark/benchmark.h>

#include <cstddef>

#include "platform/linux/socket_owners.hpp"

namespace {

void BM_OwnerWalk(benchmark::State& state) {
  const auto threads = static_cast<unsigned>(state.range(0));
  std::size_t owners = 0;
  std::size_t sockets = 0;
  for (auto _ : state) {
    auto walk = tidewatch::walk_socket_owners(threads);
    if (!walk) {
      state.SkipWithError("cannot list /proc");
      break;
    }
    owners = walk->owners.size();
    sockets = 0;
    for (const auto& owner : walk->owners) sockets += owner.sockets.size();
    benchmark::DoNotOptimize(walk);
  }
  state.counters["owners"] = static_cast<double>(owners);
  state.counters["sockets"] = static_cast<double>(sockets);
}
// 0: the walk's own choice. Real time, since the work is on other threads.
BENCHMARK(BM_OwnerWalk)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
