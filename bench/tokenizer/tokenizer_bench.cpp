// Tokenizing long runs (one word of pseudo-random letters) and a mixed corpus (many scripts) of 10 k,
// 100 k and 1 M characters: ours against the reference tokenizer library, on the tokenizer files of
// each model family the engines read (byte-level BPE as Whisper's, CLIP's BPE, T5's Unigram with a
// character map, BERT's WordPiece). The reference runs in node through its binding pinned in
// tests/clients, timed inside node (best of a few runs, without node's start-up), before the Google
// Benchmark runs.
//
//   bench_tokenizer [--benchmark_filter=...]
//
// prints the usual table, then "ratio" lines: the reference's time divided by ours (above 1: we are
// faster), and "linear" lines: our time per byte at 100 k and at 1 M characters (10 and 100 times the
// text) divided by our time per byte at 10 k, which stays near 1 when encoding is linear in the
// input's length. Last, "NOTE tokenizer_limit_<family>" lines: one word as long as the tokenizer takes
// (16 MiB), its time per byte against 10 k and the peak memory it adds per byte of text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "hf_tokenizer/oracle_client.h"
#include "hf_tokenizer/tokenizer.h"
#include "hf_tokenizer/tokenizer_files.h"

namespace {

namespace files = qm::hf_tokenizer::files;
namespace oracle = qm::hf_tokenizer::oracle;
using qm::hf_tokenizer::Tokenizer;
using Json = nlohmann::json;

constexpr size_t kSizes[] = {10'000, 100'000, 1'000'000};
constexpr int kOracleRepeat = 3;

std::string size_name(size_t n) { return n >= 1'000'000 ? std::to_string(n / 1'000'000) + "M" : std::to_string(n / 1000) + "k"; }

struct Input {
  std::string name;
  std::string text;
};

// The process's peak resident memory (VmHWM) in bytes, and its reset to the current size.
size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!oracle::installed()) {
    std::fprintf(stderr, "the reference tokenizer is not installed in tests/clients/node_modules: run scripts/bootstrap\n");
    return 1;
  }
  std::string training;
  for (int i = 0; i < 20; ++i) training += files::joined_corpus();
  auto bpe = files::trained("BPE", "ByteLevel", training);
  auto wordpiece = files::trained("WordPiece", "Bert", training);
  if (!bpe || !wordpiece) {
    std::fprintf(stderr, "training with the reference tokenizer failed: %s\n",
                 (!bpe ? bpe.message() : wordpiece.message()).c_str());
    return 1;
  }
  const std::vector<std::pair<std::string, Json>> families = {
      {"whisper", files::whisper_style(*bpe)},
      {"clip", files::clip_style(files::corpus())},
      {"t5", files::t5_style(files::corpus())},
      {"bert", files::bert_style(*wordpiece)},
  };
  static std::vector<Input> inputs;
  for (size_t n : kSizes) {
    inputs.push_back({"long_run/" + size_name(n), files::long_run(n)});
    inputs.push_back({"mixed/" + size_name(n), files::mixed(n)});
  }
  std::vector<std::string> texts;
  for (const auto& in : inputs) texts.push_back(in.text);

  std::vector<std::string> labels;
  std::vector<std::shared_ptr<const Tokenizer>> tokenizers;
  for (const auto& [family, file] : families) {
    auto tokenizer = Tokenizer::parse(file.dump());
    if (!tokenizer) {
      std::fprintf(stderr, "%s: %s\n", family.c_str(), tokenizer.message().c_str());
      return 1;
    }
    auto peer = oracle::run({{"tokenizer", file.dump()}, {"texts", texts}, {"repeat", kOracleRepeat}});
    if (!peer) {
      std::fprintf(stderr, "%s: %s\n", family.c_str(), peer.message().c_str());
      return 1;
    }
    auto shared = std::make_shared<const Tokenizer>(std::move(tokenizer).value());
    tokenizers.push_back(shared);
    for (size_t k = 0; k < inputs.size(); ++k) {
      const std::string label = family + "/" + inputs[k].name;
      labels.push_back(label);
      benchmark::RegisterBenchmark(("ours/" + label).c_str(), [shared, k](benchmark::State& state) {
        for (auto _ : state) {
          auto ids = shared->encode(inputs[k].text, false);
          if (!ids) state.SkipWithError(ids.message().c_str());
          benchmark::DoNotOptimize(ids);
        }
      })->Unit(benchmark::kMillisecond);
      const double seconds = (*peer)["seconds"][k].get<double>();
      benchmark::RegisterBenchmark(("reference/" + label).c_str(),
                                   [seconds](benchmark::State& state) {
                                     for (auto _ : state) state.SetIterationTime(seconds);
                                   })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }

  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& label : labels)
    reporter.ratio("tokenizer " + label, "reference/" + label + "/iterations:1/manual_time", "ours/" + label,
                   "reference / ours, goal >= 1.0");
  for (const auto& [family, file] : families)
    for (const char* input : {"long_run", "mixed"}) {
      const std::string base = "ours/" + family + "/" + input + "/";
      const auto bytes = [&](size_t n) {
        for (const auto& in : inputs)
          if (in.name == std::string(input) + "/" + size_name(n)) return static_cast<double>(in.text.size());
        return 0.0;
      };
      for (size_t n : {kSizes[1], kSizes[2]})
        reporter.scaled_ratio("linear " + family + "/" + input + " per byte " + size_name(n) + " over 10k",
                              base + size_name(n), base + "10k", bytes(kSizes[0]) / bytes(n),
                              "1 when linear, goal <= 1.5");
    }
  // One word as long as the tokenizer takes (its size limit), encoded once by each family: the time
  // per byte over that at 10 k, and the memory the encoding adds at its peak, per byte of text.
  const std::string limit_word = files::long_run(Tokenizer::kMaxTextBytes), small_word = files::long_run(kSizes[0]);
  auto timed = [](const Tokenizer& t, const std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    auto ids = t.encode(text, false);
    return std::pair{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), std::move(ids)};
  };
  for (size_t f = 0; f < families.size(); ++f) {
    const std::string& family = families[f].first;
    double small = 1e9;  // best of a few, per byte
    for (int i = 0; i < 20; ++i) small = std::min(small, timed(*tokenizers[f], small_word).first / static_cast<double>(small_word.size()));
    reset_peak_resident();
    const size_t before = peak_resident_bytes();
    auto [seconds, ids] = timed(*tokenizers[f], limit_word);
    const size_t peak = peak_resident_bytes();
    if (!ids) {
      std::fprintf(stderr, "%s at the size limit: %s\n", family.c_str(), ids.message().c_str());
      return 1;
    }
    const auto bytes = static_cast<double>(limit_word.size());
    std::printf("NOTE tokenizer_limit_%s one word of %zu bytes: %.2f s, time per byte %.2f times that at 10k, "
                "peak memory +%.1f bytes per byte of text\n",
                family.c_str(), limit_word.size(), seconds, seconds / bytes / small,
                static_cast<double>(peak - std::min(peak, before)) / bytes);
  }
  benchmark::Shutdown();
  return 0;
}
