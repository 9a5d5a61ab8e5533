// The dispatcher's share of a command's round trip: the same page call answered by the dispatcher
// (inline row and task row) and by a bare handler that answers at once, in one run.
#include <benchmark/benchmark.h>

#include "lib/dispatcher.h"
#include "lib/states.h"
#include "shell/fixture.h"
#include "support/ratio_reporter.h"

namespace {

using namespace qm;

// Built on first use, shared by the inline and task rows, and deliberately kept on the heap with
// no delete, so no harness destructor runs during static teardown.
shell::testing::Harness& dispatcher_app() {
  static auto* h = [] {
    shell::Builder b;
    b.manage(std::make_shared<stream_protocol::StreamState>()).manage(std::make_shared<open_files::OpenedFiles>());
    lib::manage_engine_states(b);
    b.invoke_handler(lib::dispatch);
    return new shell::testing::Harness(shell::testing::build(std::move(b)));
  }();
  return *h;
}

// The same harness with a handler that looks at neither command nor arguments. What a round trip
// costs here is the shell's own path, the baseline for the dispatcher's share.
shell::testing::Harness& bare_app() {
  static auto* h = [] {
    shell::Builder b;
    b.invoke_handler([](shell::Invoke& call) {
      call.resolver().resolve_null();
      return true;
    });
    return new shell::testing::Harness(shell::testing::build(std::move(b)));
  }();
  return *h;
}

// One call is in flight at a time: the next is sent only after the wait for the previous one
// returns, so the figure is latency, not throughput.
void round_trip(benchmark::State& state, shell::testing::Harness& h, const char* command, const char* args) {
  for (auto _ : state) {
    auto call = h.page().invoke(command, args);
    if (!h.wait(call)) state.SkipWithError("no answer");
  }
}

// Sends the same command and arguments as the inline row, so the two differ only in what handles
// the call.
void BM_BareHandler(benchmark::State& s) { round_trip(s, bare_app(), "set_native_theme", R"({"dark":true})"); }
void BM_InlineRow(benchmark::State& s) { round_trip(s, dispatcher_app(), "set_native_theme", R"({"dark":true})"); }
void BM_TaskRow(benchmark::State& s) { round_trip(s, dispatcher_app(), "biometric_available", "{}"); }

// The lookups call find_command directly, with no harness or page involved.
void BM_LookupFirst(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(lib::find_command("set_native_theme"));
}
void BM_LookupLast(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(lib::find_command("local_lora_save"));
}
void BM_LookupUnknown(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(lib::find_command("local_ai_statuz"));
}

BENCHMARK(BM_BareHandler);
BENCHMARK(BM_InlineRow);
BENCHMARK(BM_TaskRow);
BENCHMARK(BM_LookupFirst);
BENCHMARK(BM_LookupLast);
BENCHMARK(BM_LookupUnknown);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("inline row / bare handler", "BM_InlineRow", "BM_BareHandler");
  reporter.ratio("task row / bare handler", "BM_TaskRow", "BM_BareHandler");
  // A share, not a slowdown: a 0.1 us lookup within a 10 us round trip gives 0.01.
  reporter.ratio("lookup of the last name / round trip", "BM_LookupLast", "BM_InlineRow");
  benchmark::Shutdown();
  return 0;
}
