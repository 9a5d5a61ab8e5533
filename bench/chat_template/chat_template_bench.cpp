// Chat template rendering of a 100-message conversation with published templates: our engine
// against Python's jinja2, both measured in the same run (jinja2 through the test oracle,
// tests/local_ai_chat_template/oracle.py, before the Google Benchmark runs).
//
//   bench_chat_template [--benchmark_filter=...]
//
// prints the usual table, then one "ratio" line per template and mode: jinja2's time divided by
// ours (above 1: we are faster).
//   - full: a fresh environment, parse/compile and render, which is what every generation does;
//   - render: rendering a template parsed (compiled) beforehand.
// The outputs of both engines are compared first; a template whose outputs differ is not timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "local_ai/chat_template/chat_template.h"
#include "oracle_client.h"

namespace {

namespace ct = qm::local_ai::chat_template;
namespace jinja = qm::local_ai::chat_template::jinja;

// Each entry serves twice: with ".jinja" added it is the file read from the templates folder under
// QM_LLAMA_MODELS, and as it stands it ends the names of that template's benchmarks.
const char* const kTemplates[] = {
    "Qwen-Qwen3-0.6B",
    "meta-llama-Llama-3.1-8B-Instruct",
    "google-gemma-4-31B-it",
    "openai-gpt-oss-120b",
    "mistralai-Mistral-Nemo-Instruct-2407",
};
constexpr int kOracleRepeat = 40;

// One system message and 99 turns make 100 messages. Even k is the user, so roles strictly
// alternate and the list both starts (k = 0) and ends (k = 98) on a user turn. The text for k = 0
// is "Question 0: " and twelve copies of a 25-character phrase, 312 characters in all.
qm::test::OracleConversation conversation() {
  qm::test::OracleConversation c{"hundred", {{"system", "You are a helpful assistant for screenwriters."}}};
  for (int k = 0; k < 99; ++k) {
    const bool user = k % 2 == 0;
    std::string text = user ? "Question " : "Answer ";
    text += std::to_string(k) + ": ";
    for (int w = 0; w < 12; ++w) text += user ? "how does the scene turn? " : "the reveal lands in the third beat. ";
    c.messages.emplace_back(user ? "user" : "assistant", text);
  }
  return c;
}

// The rewriting happens here, once, so that jinja2 and our engine are given the same source and
// their outputs can be compared.
std::string read_template(const std::string& name) {
  std::ifstream in(std::filesystem::path(QM_LLAMA_MODELS) / "templates" / (name + ".jinja"), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ct::rewrite_generation_tags(ss.str());
}

// Gathers the rendered pieces in memory and reports success for each one, so the sink itself gives
// a render no reason to stop.
class StringSink : public jinja::OutputSink {
 public:
  qm::Status write(std::string_view piece) override {
    text.append(piece);
    return qm::ok();
  }
  std::string text;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto conv = conversation();
  // Static, so the benchmark lambdas can use it without capturing it. The loop below binds by
  // reference, and conv lives until main returns, so entries that refer to its strings stay valid
  // while the benchmarks run.
  static std::vector<ct::MessageView> views;
  for (const auto& [role, content] : conv.messages) views.push_back({role, content});

  std::vector<qm::test::OracleTemplate> templates;
  for (const char* name : kTemplates) templates.push_back({name, read_template(name)});
  const auto peers = qm::test::run_oracle(templates, {conv}, kOracleRepeat);
  // Results are matched to templates by position (peers[k] belongs to templates[k]), so a
  // different count ends the program before anything is indexed.
  if (peers.size() != templates.size()) {
    std::fprintf(stderr, "cannot run the jinja2 oracle (python3 with jinja2)\n");
    return 1;
  }

  std::vector<std::string> timed;
  for (size_t k = 0; k < templates.size(); ++k) {
    const std::string name = templates[k].name;
    const std::string source = templates[k].source;
    // An untimed render that must succeed and match jinja2's text exactly. A template that fails
    // here registers no benchmarks and stays out of `timed`, so the ratio loop at the end doesn't
    // ask for figures that don't exist.
    auto ours = ct::render_jinja_chat(source, qm::test::kOracleBos, qm::test::kOracleEos, views);
    if (!ours || *ours != peers[k].at("output").get<std::string>()) {
      std::printf("skipping %s: our output differs from jinja2's\n", name.c_str());
      continue;
    }
    timed.push_back(name);
    // The lambda runs only in RunSpecifiedBenchmarks, after this pass of the loop has ended, so it
    // holds its own copy of the source.
    benchmark::RegisterBenchmark(("ours/full/" + name).c_str(), [source](benchmark::State& state) {
      for (auto _ : state) {
        auto r = ct::render_jinja_chat(source, qm::test::kOracleBos, qm::test::kOracleEos, views);
        benchmark::DoNotOptimize(r);
      }
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("ours/render/" + name).c_str(), [source](benchmark::State& state) {
      // Environment, parsed template and context are built before the timed loop, which leaves
      // only the render, and the filling of its sink, in the measurement.
      jinja::Environment env;
      ct::configure_chat_environment(env);
      if (!env.add_template("chat", source)) state.SkipWithError("parse failed");
      const jinja::Template& tmpl = **env.get_template("chat");
      const auto context = ct::chat_template_context(qm::test::kOracleBos, qm::test::kOracleEos, views);
      for (auto _ : state) {
        // A new sink per iteration keeps the text from piling up across iterations.
        StringSink sink;
        auto st = env.render(tmpl, context, sink);
        benchmark::DoNotOptimize(sink.text);
      }
    })->Unit(benchmark::kMicrosecond);
    for (const char* mode : {"full", "render"}) {
      const double seconds = peers[k].at(std::string(mode) == "full" ? "seconds" : "render_seconds").get<double>();
      benchmark::RegisterBenchmark(("jinja2/" + std::string(mode) + "/" + name).c_str(),
                                   [seconds](benchmark::State& state) {
                                     // No jinja2 work happens here: the time the oracle already
                                     // measured is reported as this iteration's time. A figure of
                                     // 0.002 seconds shows in the table as 2000 us, beside our own
                                     // rows.
                                     for (auto _ : state) state.SetIterationTime(seconds);
                                   })
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kMicrosecond);
    }
  }

  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& name : timed) {
    for (const char* mode : {"full", "render"}) {
      const std::string m(mode);
      // Google Benchmark adds "/iterations:1/manual_time" to the names of the jinja2 rows because
      // of how they were registered; ours have no such suffix. Changing those registration options
      // means changing this string too. With jinja2 at 3 ms and ours at 1 ms the ratio is 3.
      reporter.ratio("chat_template " + m + " " + name, "jinja2/" + m + "/" + name + "/iterations:1/manual_time",
                     "ours/" + m + "/" + name, "jinja2 / ours, 100 messages");
    }
  }
  benchmark::Shutdown();
  return 0;
}
