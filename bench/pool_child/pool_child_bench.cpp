// Generation across one RPC worker on this machine: our coordinator with our worker against
// llama.cpp's own client (llama-completion) with its own RPC server, on the same model in the same
// run. Both measure the decoding of generated tokens (prompt reading and loading excluded):
//   ours:  from the first token event to done, over the tokens decoded in between;
//   llama: llama-completion's own "eval time" per run.
// The final "ratio" line is llama.cpp's time per token over ours: at least 0.95 means we generate at
// 95 % of its speed or better.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "bench/support/ratio_reporter.h"
#include "local_ai_pool_child/pool_fixture.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace {

using namespace qm::test;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kGenTokens = 96;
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
  TinyGgufOptions o;
  o.n_embd = 768;
  o.n_layer = 8;
  o.n_head = 12;
  o.n_head_kv = 12;
  o.n_ff = 2048;
  o.n_ctx_train = 4096;
  o.min_vocab = 32000;
  o.weights = TinyWeightType::f16;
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

void BM_OurCoordinatorAndWorker(benchmark::State& state) {
  auto& s = *g_setup;
  qm::local_ai::GenerateRequest r;
  r.model_file = "bench.gguf";
  r.prompt = kPrompt;
  r.temperature = 0.0f;
  r.max_tokens = kGenTokens;
  uint32_t decoded = 0;
  for (auto _ : state) {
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
    const uint32_t runs = completion > 1 ? completion - 1 : 1;
    state.SetIterationTime(seconds / runs);
    decoded += runs;
  }
  state.counters["tokens"] = decoded;
}

void BM_LlamaCompletionAndRpcServer(benchmark::State& state) {
  auto& s = *g_setup;
  const std::regex eval_line(R"(\beval time =\s*([0-9.]+) ms /\s*([0-9]+) runs)");
  uint32_t decoded = 0;
  for (auto _ : state) {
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
    const double ms = std::stod(m[1]);
    const uint32_t runs = static_cast<uint32_t>(std::stoul(m[2]));
    state.SetIterationTime(ms / 1000.0 / (runs > 0 ? runs : 1));
    decoded += runs;
  }
  state.counters["tokens"] = decoded;
}

BENCHMARK(BM_OurCoordinatorAndWorker)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LlamaCompletionAndRpcServer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  make_setup();
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("pool generation speed, ours vs llama.cpp", "BM_LlamaCompletionAndRpcServer/iterations:5/manual_time",
                 "BM_OurCoordinatorAndWorker/iterations:5/manual_time", "goal >= 0.95");
  benchmark::Shutdown();
  delete g_setup;
  return 0;
}
