// Generation across one RPC worker on this machine: our coordinator with our worker against
// llama.cpp's own client (llama-completion) with its own RPC server, on the same model in the same
// run. Both measure the decoding of generated tokens (prompt reading and loading excluded):
//   ours:  from the first token event to done, over the tokens decoded in between;
//   llama: llama-completion's own "eval time" per run.
// The final "ratio" line is llama.cpp's median time per token over ours: at least 0.95 means we
// generate at 95 % of its speed or better.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/bench_model.h"
#include "bench/support/ratio_reporter.h"
#include "local_ai_pool_child/pool_fixture.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace {

using namespace qm::test;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kGenTokens = 128;
constexpr const char* kPrompt = "once upon a time there was a story about";
constexpr int kClientThreads = 4;  // as many as the worker's server threads, on both sides

struct Setup {
  TempDir dir{"qm-pool-bench"};
  std::string model;
  std::string our_endpoint;
  std::string llama_endpoint;
  std::unique_ptr<ChildRun> worker;
  std::unique_ptr<ChildRun> llama_server;
  std::unique_ptr<ChildRun> coordinator;
  uint32_t next_id = 1;
};
Setup* g_setup = nullptr;

void make_setup() {
  auto* s = new Setup;
  TinyGgufOptions o = qm::bench::hundred_million_model();
  o.words = {"once", "upon", "a", "time", "there", "was", "story", "about"};
  s->model = write_tiny_gguf(s->dir / "bench.gguf", o).path.string();

  s->our_endpoint = loopback(free_port());
  s->worker = start_worker(s->our_endpoint, (s->dir / "cache").string());
  const uint16_t llama_port = free_port();
  s->llama_endpoint = loopback(llama_port);
  s->llama_server = start_llama_rpc_server(llama_port, 4);

  s->coordinator = start_coordinator();
  s->coordinator->write(load_line("bench.gguf", s->model, {s->our_endpoint}, false, 1024));
  auto reply = read_reply(*s->coordinator, std::chrono::minutes(5));
  if (!reply || !std::holds_alternative<FromChild::Ready>(reply->kind)) {
    throw std::runtime_error("the coordinator did not load the model: " + s->coordinator->err());
  }
  g_setup = s;
}

// Our side: one generation on the loaded coordinator; seconds per decoded token.
double measure_ours(Setup& s) {
  qm::local_ai::GenerateRequest r;
  r.model_file = "bench.gguf";
  r.prompt = kPrompt;
  r.temperature = 0.0f;
  r.max_tokens = kGenTokens;
  const uint32_t id = s.next_id++;
  s.coordinator->write(generate_line(id, r));
  Clock::time_point first{};
  uint32_t completion = 0;
  while (true) {
    auto reply = read_reply(*s.coordinator, std::chrono::minutes(5));
    if (!reply) throw std::runtime_error("the coordinator went away: " + s.coordinator->err());
    const auto& event = std::get<FromChild::Event>(reply->kind).event;
    if (std::holds_alternative<WireEvent::Token>(event.kind) && first == Clock::time_point{}) first = Clock::now();
    if (const auto* d = std::get_if<WireEvent::Done>(&event.kind)) {
      completion = d->completion_tokens;
      break;
    }
    if (const auto* e = std::get_if<WireEvent::Error>(&event.kind)) throw std::runtime_error(e->message);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
  // The first token came from the prompt's decode; each later one cost one decode.
  return seconds / (completion > 1 ? completion - 1 : 1);
}

// llama.cpp's side: one llama-completion run; its own eval time per decoded token.
double measure_llama(Setup& s) {
  static const std::regex eval_line(R"(\beval time =\s*([0-9.]+) ms /\s*([0-9]+) runs)");
  ChildRun client(
      kLlamaBin + "/llama-completion",
      {"-m", s.model, "--rpc", s.llama_endpoint, "-ngl", "99", "-p", kPrompt, "-n", std::to_string(kGenTokens),
       "--temp", "0", "--ignore-eos", "-no-cnv", "--no-warmup", "-t", std::to_string(kClientThreads), "-c", "1024"});
  while (client.read_line(std::chrono::minutes(5))) {
  }
  if (client.wait_exit(std::chrono::minutes(1)) != 0)
    throw std::runtime_error("llama-completion failed: " + client.err());
  std::smatch m;
  const std::string err = client.err();
  if (!std::regex_search(err, m, eval_line)) throw std::runtime_error("no eval time in: " + err);
  const uint32_t runs = static_cast<uint32_t>(std::stoul(m[2]));
  return std::stod(m[1]) / 1000.0 / (runs > 0 ? runs : 1);
}

// The two sides are measured in rounds, one run of each per round in alternating order, so that a
// change in the machine's load falls on both; the benchmarks below report the rounds' times.
struct Round {
  double ours = 0;
  double llama = 0;
};
std::vector<Round> g_rounds;

const Round& round_at(size_t index) {
  while (g_rounds.size() <= index) {
    Round r;
    if (g_rounds.size() % 2 == 0) {
      r.ours = measure_ours(*g_setup);
      r.llama = measure_llama(*g_setup);
    } else {
      r.llama = measure_llama(*g_setup);
      r.ours = measure_ours(*g_setup);
    }
    g_rounds.push_back(r);
  }
  return g_rounds[index];
}

void BM_OurCoordinatorAndWorker(benchmark::State& state) {
  static size_t next = 0;
  for (auto _ : state) state.SetIterationTime(round_at(next++).ours);
}

void BM_LlamaCompletionAndRpcServer(benchmark::State& state) {
  static size_t next = 0;
  for (auto _ : state) state.SetIterationTime(round_at(next++).llama);
}

constexpr int kRounds = 7;
BENCHMARK(BM_OurCoordinatorAndWorker)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlamaCompletionAndRpcServer)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  make_setup();
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const std::string suffix = "/iterations:1/repeats:" + std::to_string(kRounds) + "/manual_time_median";
  reporter.ratio("pool generation speed, ours vs llama.cpp", "BM_LlamaCompletionAndRpcServer" + suffix,
                 "BM_OurCoordinatorAndWorker" + suffix, "medians of time per token, goal >= 0.95");
  benchmark::Shutdown();
  delete g_setup;
  return 0;
}
