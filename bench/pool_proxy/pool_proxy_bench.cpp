// Throughput of a bulk transfer and time of one small round trip, straight to a loopback echo
// server and through the pool's two proxies (client proxy -> serve proxy with its token -> echo),
// measured in the same run. Prints the throughput ratio (relayed / direct; the goal is >= 0.9),
// the latency each round trip gains through the relay, and the processor time each path spends per
// byte (the whole process: sender, reader, echo server and, relayed, both proxies) — on a machine
// whose cores are all busy, throughput follows the processor share, so that cost is what the relay
// can lower.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <thread>

#include "local_ai/pool/proxy/proxy.h"
#include "local_ai/pool/proxy/sockets.h"
#include "local_ai_pool_proxy/echo_server.h"

namespace {

using namespace qm::local_ai::pool::proxy;

constexpr size_t kBulk = 64 << 20;  // bytes each way per iteration
constexpr size_t kChunk = 64 << 10;

double process_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Peers {
  testing::EchoServer echo;
  PoolToken token = random_pool_token().value();
  Proxy serve = start_serve_proxy(SocketAddress::v4({127, 0, 0, 2}, 0), echo.address(), token).value();
  Proxy client = start_client_proxy(serve.address(), token).value();
};

Peers& peers() {
  static Peers p;
  return p;
}

SocketAddress target(bool relayed) { return relayed ? peers().client.address() : peers().echo.address(); }

// Sends kBulk bytes while a second thread reads the echo back.
void bulk(benchmark::State& state, bool relayed) {
  auto s = testing::connect_from(SocketAddress::v4({127, 0, 0, 1}, 0), target(relayed));
  set_nodelay(s.get());
  if (relayed) {
    // The first relayed bytes also open the link to the lender; keep that out of the timing.
    write_all(s.get(), "w", 1);
    char c;
    ::recv(s.get(), &c, 1, MSG_WAITALL);
  }
  std::vector<char> out(kChunk, 'x');
  std::vector<char> in(kChunk);
  const double cpu_start = process_cpu_ns();
  for (auto _ : state) {
    std::thread reader([&] {
      size_t got = 0;
      while (got < kBulk) {
        ssize_t n = ::recv(s.get(), in.data(), in.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
    });
    for (size_t sent = 0; sent < kBulk; sent += kChunk) write_all(s.get(), out.data(), out.size());
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
  // Processor time per byte sent (and echoed back), all threads of the process.
  state.counters["cpu_ns_per_byte"] =
      (process_cpu_ns() - cpu_start) / static_cast<double>(std::max<int64_t>(state.iterations(), 1) * kBulk);
}

void round_trip(benchmark::State& state, bool relayed) {
  auto s = testing::connect_from(SocketAddress::v4({127, 0, 0, 1}, 0), target(relayed));
  set_nodelay(s.get());
  char buffer[64] = {};
  for (auto _ : state) {
    write_all(s.get(), buffer, sizeof buffer);
    ::recv(s.get(), buffer, sizeof buffer, MSG_WAITALL);
  }
}

void BM_BulkDirect(benchmark::State& state) { bulk(state, false); }
void BM_BulkRelayed(benchmark::State& state) { bulk(state, true); }
void BM_RoundTripDirect(benchmark::State& state) { round_trip(state, false); }
void BM_RoundTripRelayed(benchmark::State& state) { round_trip(state, true); }

BENCHMARK(BM_BulkDirect)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BulkRelayed)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RoundTripDirect)->UseRealTime();
BENCHMARK(BM_RoundTripRelayed)->UseRealTime();

// Collects the four results to print the ratio and the added latency at the end: the best
// repetition of each (least disturbed by other work on the machine).
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double seconds_per_iteration = run.GetAdjustedRealTime() / 1e9;  // nanoseconds by default
      const std::string name = run.benchmark_name();
      const auto most = [](double& best, double value) { best = std::max(best, value); };
      const auto least = [](double& best, double value) { best = best == 0 ? value : std::min(best, value); };
      const auto cpu = run.counters.find("cpu_ns_per_byte");
      const double cpu_per_byte = cpu == run.counters.end() ? 0.0 : cpu->second.value;
      if (name.find("BulkDirect") != std::string::npos) {
        most(direct_, kBulk / seconds_per_iteration);
        least(cpu_direct_, cpu_per_byte);
      }
      if (name.find("BulkRelayed") != std::string::npos) {
        most(relayed_, kBulk / seconds_per_iteration);
        least(cpu_relayed_, cpu_per_byte);
      }
      if (name.find("RoundTripDirect") != std::string::npos) least(rt_direct_, run.GetAdjustedRealTime());
      if (name.find("RoundTripRelayed") != std::string::npos) least(rt_relayed_, run.GetAdjustedRealTime());
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (rt_direct_ > 0 && rt_relayed_ > 0)
      std::printf("round trip: %.1f us direct, %.1f us relayed, %.1f us added by the relay\n", rt_direct_ / 1e3,
                  rt_relayed_ / 1e3, (rt_relayed_ - rt_direct_) / 1e3);
    if (cpu_direct_ > 0 && cpu_relayed_ > 0)
      // nanoseconds per byte are milliseconds per megabyte
      std::printf("processor time per MB: %.2f ms direct, %.2f ms relayed (%.2fx)\n", cpu_direct_, cpu_relayed_,
                  cpu_relayed_ / cpu_direct_);
    if (direct_ > 0 && relayed_ > 0)
      std::printf("ratio throughput %.3f (relayed / direct, best of the repetitions, %.0f MB/s relayed, %.0f MB/s "
                  "direct, %.1f us added per round trip; goal >= 0.9)\n",
                  relayed_ / direct_, relayed_ / 1e6, direct_ / 1e6, (rt_relayed_ - rt_direct_) / 1e3);
  }

 private:
  double direct_ = 0, relayed_ = 0, rt_direct_ = 0, rt_relayed_ = 0, cpu_direct_ = 0, cpu_relayed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Direct and relayed runs take turns several times so that both see the same machine; flags given
  // on the command line still win.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {repetitions, interleave});
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
