// Our side of the generation benchmark (bench/generation/run sets it beside llama.cpp's own programs):
//   bench_generation --make-model PATH [--size 1b]   writes the synthetic model (random weights, ~100M
//                                                    parameters, or ~1B)
//   bench_generation --run PATH [--reps N] [--prompt-tokens N] [--gen-tokens N] [--prompt-file OUT]
//                    [--threads N] [--n-ctx N]
//   bench_generation --serve PATH [the same options]  one generation per line read ("<char> <tokens>")
//   bench_generation --chat PATH [--prefix-tokens N] [--gen-tokens N] [--threads N] [--reps N]
// Both go through the path a chat of the application takes: the "local_ai_generate" command on a
// LocalAiState (its generation thread, the engine lock, the residency registry, the page channel),
// with the model in a store under a temporary data folder, greedy sampling.
// --run loads the model once, then runs N full generations with the engine's default settings
// (sampler chain, context sizing; threads when given) and prints one JSON line of the last: prompt-
// processing and generation speed, time to first token (command called -> first token event on the
// channel), and the process's peak resident memory (VmHWM). --serve runs one generation per line of
// its standard input and prints each one's line, so the driver interleaves them with the peers'.
// Each generation's prompt starts with a word of its own, so none reuses another's cached prompt:
// the time to first token includes the whole prompt's decode, as with a server whose prompt cache
// is off.
// --chat measures a conversation's turns, sent as messages: a first turn whose question is N tokens,
// then a second turn with that question, the answer and a short question; prints both times to
// first token.
#include <llama.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "local_ai/engine/engine.h"
#include "local_ai/manager/commands.h"
#include "bench/support/bench_model.h"
#include "support/tiny_gguf.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qm::local_ai;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Notes when the engine reports its context ready (the log line written right after creating it),
// and the single-token thread count a generation ended at (the line written at its end).
class ContextReady : public qm::log::Sink {
 public:
  void write(const qm::log::Record& r) override {
    if (r.message.rfind("local-ai: context", 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      at = Clock::now();
    }
    static constexpr std::string_view kThreads = "single-token decodes at ";
    if (const auto where = r.message.find(kThreads); where != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex);
      decode_threads = std::atoi(r.message.c_str() + where + kThreads.size());
    }
  }
  std::mutex mutex;
  Clock::time_point at;
  int decode_threads = 0;
};

// Stamps the events of one generation as they arrive on the command's channel (from the
// generation's own thread) and lets the caller wait for its end.
class Stamps {
 public:
  uint32_t prompt_tokens = 0;
  Clock::time_point prompt_done, first_token, done;
  uint32_t completion = 0;
  std::string text;
  std::string error;

  GenChannel channel() {
    return [this](const GenEvent& e) {
      receive(e);
      return true;
    };
  }
  // True when the generation ended with its done event.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [&] { return finished_; });
    return error.empty();
  }

 private:
  void receive(const GenEvent& e) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto* p = std::get_if<GenProgress>(&e.kind); p && p->stage == GenStage::prompt && p->done == p->total) {
      prompt_done = now;
      prompt_tokens = p->total;
    } else if (auto* t = std::get_if<GenToken>(&e.kind)) {
      if (first_token == Clock::time_point{}) first_token = now;
      text += t->text;
    } else if (auto* d = std::get_if<GenDone>(&e.kind)) {
      done = now;
      completion = d->completion_tokens;
      finished_ = true;
      ended_.notify_all();
    } else if (auto* x = std::get_if<GenError>(&e.kind)) {
      error = x->message.empty() ? "error event" : x->message;
      finished_ = true;
      ended_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable ended_;
  bool finished_ = false;
};

int make_model(const char* path, bool billion) {
  qm::test::TinyGgufOptions o = billion ? qm::bench::one_billion_model() : qm::bench::hundred_million_model();
  o.name = billion ? "bench-1b" : "bench-100m";
  const auto info = qm::test::write_tiny_gguf(path, o);
  std::printf("{\"params\":%llu,\"vocab\":%u,\"bytes\":%llu}\n", static_cast<unsigned long long>(info.n_params),
              info.n_vocab, static_cast<unsigned long long>(info.file_size));
  return 0;
}

// A prompt text of exactly `want` tokens for this vocabulary: the first `want` tokens of a long text
// turned back into text, then trimmed or padded a character at a time.
std::string prompt_of(const llama_model* model, uint32_t want) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const auto count = [&](const std::string& t) {
    std::vector<llama_token> tokens(t.size() + 16);
    return llama_tokenize(vocab, t.data(), static_cast<int32_t>(t.size()), tokens.data(),
                          static_cast<int32_t>(tokens.size()), false, true);
  };
  std::string text;
  while (count(text) < static_cast<int>(want) * 2) text += " once upon a time the story began";
  std::vector<llama_token> tokens(text.size() + 16);
  llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                 static_cast<int32_t>(tokens.size()), false, true);
  std::string cut(text.size() * 4 + 16, '\0');
  const int n = llama_detokenize(vocab, tokens.data(), static_cast<int32_t>(want), cut.data(),
                                 static_cast<int32_t>(cut.size()), false, false);
  cut.resize(static_cast<size_t>(std::max(n, 0)));
  while (count(cut) > static_cast<int>(want) && !cut.empty()) cut.pop_back();
  while (count(cut) < static_cast<int>(want)) cut += "q";
  return cut;
}


// Peak resident memory of this process so far, KiB.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The application's generation state with the model installed in a store under a temporary data
// folder, as a chat reaches it.
class App {
 public:
  static constexpr const char* kFile = "bench.gguf";

  App(const char* model, int32_t threads) {
    char pattern[] = "/tmp/qm-bench-gen-home-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) home_ = pattern;
    ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
    const auto store = home_ / "com.quillmoor.quillmoor" / "local-models";
    std::filesystem::create_directories(store);
    std::filesystem::create_symlink(std::filesystem::absolute(model), store / kFile);
    auto engine = state_.engine->lock();
    if (engine) (*engine)->n_threads = threads;
  }
  ~App() {
    (void)state_.engine->lock();  // the last generation thread has let go of the engine
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Sends the command and waits for the generation's end; the stamps hold its events' times.
  bool generate(GenerateRequest request, Stamps& stamps, Clock::time_point* sent = nullptr) {
    request.model_file = kFile;
    if (!request.temperature) request.temperature = 0.0f;  // greedy, as the peers are run
    if (sent) *sent = Clock::now();
    auto id = local_ai_generate(state_, request, stamps.channel());
    if (!id) {
      std::fprintf(stderr, "generate refused: %s\n", id.message().c_str());
      return false;
    }
    if (!stamps.wait()) {
      std::fprintf(stderr, "generation failed: %s\n", stamps.error.c_str());
      return false;
    }
    return true;
  }

  // Loads the model with a short generation; answers a prompt of `tokens` tokens for it.
  std::optional<std::string> load_and_prompt(uint32_t tokens) {
    GenerateRequest request;
    request.prompt = "hello";
    request.max_tokens = 1;
    Stamps stamps;
    if (!generate(request, stamps)) return std::nullopt;
    auto engine = state_.engine->lock();
    if (!engine) return std::nullopt;
    return prompt_of((*engine)->model.get(), tokens);
  }

 private:
  std::filesystem::path home_;
  LocalAiState state_;
};

// One generation of the prompt with its first character replaced by `first` (same token count), so it
// reuses nothing another one cached; answers its figures as one JSON object.
std::optional<std::string> measure(App& app, ContextReady& ready, const std::string& prompt, char first,
                                   uint32_t gen_tokens, std::optional<uint32_t> n_ctx) {
  GenerateRequest request;
  request.max_tokens = gen_tokens;
  request.n_ctx = n_ctx;
  request.prompt = prompt;
  if (!request.prompt.empty()) request.prompt[0] = first;
  Stamps stamps;
  Clock::time_point start;
  if (!app.generate(request, stamps, &start)) return std::nullopt;
  Clock::time_point context_at;
  int decode_threads = 0;
  {
    std::lock_guard<std::mutex> lock(ready.mutex);
    context_at = ready.at;
    decode_threads = ready.decode_threads;
  }
  const double pp = stamps.prompt_tokens / seconds(context_at, stamps.prompt_done);
  const double tg = stamps.completion >= 2 ? (stamps.completion - 1) / seconds(stamps.first_token, stamps.done) : 0.0;
  char line[512];
  std::snprintf(line, sizeof line,
                "{\"pp_ts\":%.3f,\"tg_ts\":%.3f,\"ttft_ms\":%.3f,\"context_ms\":%.3f,\"prompt_first_ms\":%.3f,"
                "\"prompt_tokens\":%u,\"generated\":%u,\"decode_threads\":%d,\"peak_rss_kib\":%ld}",
                pp, tg, seconds(start, stamps.first_token) * 1000.0, seconds(start, context_at) * 1000.0,
                seconds(context_at, stamps.first_token) * 1000.0, stamps.prompt_tokens, stamps.completion,
                decode_threads, peak_resident_kib());
  return std::string(line);
}

// Loads the model, writes the prompt (when asked) and warms up with one generation. With `serve`,
// then answers one generation per line read from standard input ("<first character> <tokens>"),
// printing its figures as a JSON line, so a driver can interleave single generations with a peer's;
// otherwise runs `reps` generations and prints the figures of the last.
int run(const char* path, int reps, uint32_t prompt_tokens, uint32_t gen_tokens, const char* prompt_file,
        std::optional<uint32_t> n_ctx, int32_t threads, bool serve) {
  auto ready = std::make_shared<ContextReady>();
  qm::log::add_sink(ready);
  qm::log::set_level(qm::log::Level::info);

  App app(path, threads);
  const auto prompt = app.load_and_prompt(prompt_tokens);
  if (!prompt) return 1;
  if (prompt_file != nullptr) {
    if (FILE* f = std::fopen(prompt_file, "wb")) {
      std::fwrite(prompt->data(), 1, prompt->size(), f);
      std::fclose(f);
    }
  }
  if (!measure(app, *ready, *prompt, 'a', gen_tokens, n_ctx)) return 1;  // warm-up
  int status = 0;
  if (serve) {
    std::printf("{\"ready\":true}\n");
    std::fflush(stdout);
    char first = 0;
    unsigned tokens = 0;
    while (std::scanf(" %c %u", &first, &tokens) == 2) {
      const auto figures = measure(app, *ready, *prompt, first, tokens, n_ctx);
      if (!figures) {
        status = 1;
        break;
      }
      std::printf("%s\n", figures->c_str());
      std::fflush(stdout);
    }
  } else {
    for (int rep = 0; rep < reps; ++rep) {
      const auto figures = measure(app, *ready, *prompt, static_cast<char>('b' + rep % 25), gen_tokens, n_ctx);
      if (!figures) return 1;
      if (rep + 1 == reps) std::printf("%s\n", figures->c_str());
    }
  }
  qm::log::remove_sink(ready);
  return status;
}

// Two turns of one conversation on a loaded model, sent as messages the way a chat sends them: the
// second turn's rendered prompt begins with the first one's and its answer, so only its new tokens
// need decoding.
int chat(const char* path, int reps, uint32_t prefix_tokens, uint32_t gen_tokens, int32_t threads) {
  App app(path, threads);
  const auto base = app.load_and_prompt(prefix_tokens);
  if (!base) return 1;
  std::vector<double> first_ms, second_ms;
  for (int rep = -1; rep < reps; ++rep) {
    GenerateRequest request;
    request.max_tokens = gen_tokens;
    std::string question = *base;
    question[0] = static_cast<char>('a' + (rep + 1) % 26);
    request.messages = std::vector<ChatMessage>{{"user", question}};
    Stamps one;
    Clock::time_point start;
    if (!app.generate(request, one, &start)) return 1;
    const double first = seconds(start, one.first_token) * 1000.0;
    request.messages->push_back({"assistant", one.text});
    request.messages->push_back({"user", "and what happened next in the story"});
    Stamps two;
    if (!app.generate(request, two, &start)) return 1;
    if (rep < 0) continue;
    first_ms.push_back(first);
    second_ms.push_back(seconds(start, two.first_token) * 1000.0);
  }
  // Medians, as the other figures of the benchmark.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  };
  std::printf("{\"first_turn_ttft_ms\":%.3f,\"second_turn_ttft_ms\":%.3f,\"prefix_tokens\":%u}\n", median(first_ms),
              median(second_ms), prefix_tokens);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QM_BENCH_KEEP_HEAP")) {  // diagnostic: reuse freed memory instead of fresh pages
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--make-model") == 0)
    return make_model(argv[2], argc >= 5 && std::strcmp(argv[3], "--size") == 0 && std::strcmp(argv[4], "1b") == 0);
  if (argc >= 3 && (std::strcmp(argv[1], "--run") == 0 || std::strcmp(argv[1], "--serve") == 0)) {
    int reps = 5;
    uint32_t prompt = 512, gen = 128;
    const char* prompt_file = nullptr;
    std::optional<uint32_t> n_ctx;
    int32_t threads = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
      if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
      if (std::strcmp(argv[i], "--prompt-tokens") == 0) prompt = static_cast<uint32_t>(std::atoi(argv[i + 1]));
      if (std::strcmp(argv[i], "--gen-tokens") == 0) gen = static_cast<uint32_t>(std::atoi(argv[i + 1]));
      if (std::strcmp(argv[i], "--prompt-file") == 0) prompt_file = argv[i + 1];
      if (std::strcmp(argv[i], "--n-ctx") == 0) n_ctx = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    }
    return run(argv[2], reps, prompt, gen, prompt_file, n_ctx, threads, std::strcmp(argv[1], "--serve") == 0);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--chat") == 0) {
    int reps = 3;
    uint32_t prefix = 2000, gen = 32;
    int32_t threads = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
      if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
      if (std::strcmp(argv[i], "--prefix-tokens") == 0) prefix = static_cast<uint32_t>(std::atoi(argv[i + 1]));
      if (std::strcmp(argv[i], "--gen-tokens") == 0) gen = static_cast<uint32_t>(std::atoi(argv[i + 1]));
      if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
    }
    return chat(argv[2], reps, prefix, gen, threads);
  }
  std::fprintf(stderr,
               "usage: %s --make-model PATH [--size 1b] | --run|--serve PATH [--reps N] [--prompt-tokens N] [--gen-tokens N] "
               "[--prompt-file OUT] [--threads N] [--n-ctx N] | --chat PATH [--prefix-tokens N] [--gen-tokens N] "
               "[--threads N] [--reps N]\n",
               argv[0]);
  return 2;
}
