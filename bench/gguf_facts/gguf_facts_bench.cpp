// Model facts of a 4 GiB GGUF file (a sparse llama-shaped model: a 128k vocabulary with its merges,
// 14 layers of Q8_0 tensors) against llama.cpp's own metadata-only open of the same file, in one run;
// a stat() of the file is measured beside them as the floor of any file access. The facts read only
// the header, through the program's own GGUF reader held to the model header limits, plus the
// loader's rules.
#include <benchmark/benchmark.h>
#include <gguf.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/ids.h"
#include "local_ai/hardware/gguf_header.h"
#include "local_ai/hardware/model_facts.h"
#include "local_ai_hardware/gguf_files.h"
#include "support/ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
namespace hw = qm::local_ai::hardware;

struct Fixture {
  fs::path dir;
  fs::path model;
  uint64_t file_bytes = 0;
  uint64_t header_bytes = 0;

  Fixture() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("qm-gguf-facts-bench-" + qm::uuid_v4());
    fs::create_directories(dir);
    model = dir / "model-4g.gguf";
    qm::test::GgufBuilder b;
    qm::test::add_llama_header(b, {.layers = 14, .embd = 4096, .heads = 32, .kv_heads = 8, .ff = 14336, .ctx = 131072,
                                   .vocab = 128256});
    file_bytes = b.write(model);
    header_bytes = hw::check_gguf_header(model).value_or(0);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReadModelFacts(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto facts = hw::read_model_facts(f.model);
    if (!facts || facts->n_layers != 14) state.SkipWithError("no facts");
    benchmark::DoNotOptimize(facts);
  }
  state.counters["file_GiB"] = static_cast<double>(f.file_bytes) / (1ull << 30);
  state.counters["header_MiB"] = static_cast<double>(f.header_bytes) / (1 << 20);
}
BENCHMARK(BM_ReadModelFacts)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: llama.cpp reading the same header straight from the file, no tensor data.
void BM_LlamaGgufMetadataOpen(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    gguf_init_params params{};
    params.no_alloc = true;
    params.ctx = nullptr;
    gguf_context* ctx = gguf_init_from_file(f.model.c_str(), params);
    if (!ctx) state.SkipWithError("llama.cpp refused the file");
    benchmark::DoNotOptimize(ctx);
    gguf_free(ctx);
  }
}
BENCHMARK(BM_LlamaGgufMetadataOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// The header read and checked alone, without the facts drawn from it.
void BM_WalkHeader(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto header = hw::check_gguf_header(f.model);
    if (!header) state.SkipWithError("the header was refused");
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_WalkHeader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stat(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    struct stat st {};
    benchmark::DoNotOptimize(::stat(f.model.c_str(), &st));
  }
}
BENCHMARK(BM_Stat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("model facts / llama.cpp metadata open", "BM_ReadModelFacts/real_time",
                 "BM_LlamaGgufMetadataOpen/real_time", "same 4 GiB file");
  reporter.ratio("header walk / llama.cpp metadata open", "BM_WalkHeader/real_time",
                 "BM_LlamaGgufMetadataOpen/real_time");
  benchmark::Shutdown();
  return 0;
}
