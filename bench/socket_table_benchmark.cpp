// The kernel's socket list, read the ways the scan can, against the scan
// itself, on whatever sockets the machine holds (bench/socket_table.sh
// holds N of them first): the four sock_diag dumps alone, the list the scan
// takes twice (dumps, lsof's text forms, owners), /proc/net's four files,
// and one whole scan (lsof -i -P -n with the process table).
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <array>
#include <string_view>

#include "platform/linux/proc_net.hpp"
#include "platform/linux/sock_diag_socket.hpp"
#include "platform/platform.hpp"
#include "platform/posix/files.hpp"
#include "port_scanner/port_scanner.hpp"

namespace {

void BM_SockDiagDumps(benchmark::State& state) {
  std::size_t sockets = 0;
  for (auto _ : state) {
    sockets = 0;
    for (const int family : {AF_INET, AF_INET6}) {
      for (const int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
        auto dumped = tidewatch::dump_diag_sockets(family, protocol);
        if (!dumped) state.SkipWithError("sock_diag refused");
        sockets += dumped ? dumped->size() : 0;
      }
    }
  }
  state.counters["sockets"] = static_cast<double>(sockets);
}
BENCHMARK(BM_SockDiagDumps)->Unit(benchmark::kMillisecond);

void BM_ListSockets(benchmark::State& state) {
  std::size_t sockets = 0;
  for (auto _ : state) {
    auto listed = tidewatch::system_socket_table().list_sockets();
    if (!listed) state.SkipWithError("cannot list sockets");
    sockets = listed ? listed->size() : 0;
  }
  state.counters["sockets"] = static_cast<double>(sockets);
}
BENCHMARK(BM_ListSockets)->Unit(benchmark::kMillisecond);

void BM_ProcNet(benchmark::State& state) {
  constexpr std::array<std::pair<const char*, std::string_view>, 4> kFiles{
      {{"/proc/net/tcp", "TCP"},
       {"/proc/net/tcp6", "TCP"},
       {"/proc/net/udp", "UDP"},
       {"/proc/net/udp6", "UDP"}}};
  std::size_t sockets = 0;
  for (auto _ : state) {
    sockets = 0;
    for (const auto& [path, protocol] : kFiles) {
      auto contents = tidewatch::read_whole_file(path);
      if (!contents) continue;
      std::string_view rest(*contents);
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (tidewatch::parse_proc_net_line(rest.substr(0, end), protocol)) ++sockets;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      }
    }
  }
  state.counters["sockets"] = static_cast<double>(sockets);
}
BENCHMARK(BM_ProcNet)->Unit(benchmark::kMillisecond);

void BM_LsofScan(benchmark::State& state) {
  std::size_t records = 0;
  for (auto _ : state) {
    auto scanned = tidewatch::scan_ports(tidewatch::system_process_table(),
                                         tidewatch::system_program_runner());
    if (!scanned) state.SkipWithError("the scan failed");
    records = scanned ? scanned->size() : 0;
  }
  state.counters["records"] = static_cast<double>(records);
}
// lsof takes seconds at 100,000 sockets.
BENCHMARK(BM_LsofScan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
