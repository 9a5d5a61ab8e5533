// The generation context kept between generations: the same results as a fresh context, only new
// tokens decoded on a chat's next turn, and its memory counted in the "text" residency slot and
// released first.
#include <gtest/gtest.h>
#include <llama.h>

#include <cmath>

#include "core/log.h"
#include "local_ai/engine/engine.h"
#include "local_ai/engine/kept_context.h"
#include "local_ai/engine/services.h"
#include "local_ai/hardware/model_facts.h"
#include "local_ai/residency/residency.h"
#include "local_ai_engine/support.h"

namespace qm::local_ai {
namespace {

using test::EventLog;
using test::TempDir;

class KeptContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto o = test::tiny_options();
    o.seed = 11;
    model_ = new std::filesystem::path(qm::test::write_tiny_gguf(dir_->path / "tiny.gguf", o).path);
    o.seed = 12;
    other_ = new std::filesystem::path(qm::test::write_tiny_gguf(dir_->path / "other.gguf", o).path);
  }
  static void TearDownTestSuite() {
    delete model_;
    delete other_;
    delete dir_;
  }

  static GenerateRequest greedy(std::string prompt, uint32_t max_tokens = 16) {
    GenerateRequest r;
    r.model_file = "tiny.gguf";
    r.prompt = std::move(prompt);
    r.temperature = 0.0f;
    r.max_tokens = max_tokens;
    return r;
  }
  // One generation on `engine`; its streamed text.
  std::string generate(const SharedEngine& engine, const GenerateRequest& r, const SharedEngine& residency = nullptr,
                       const std::filesystem::path& path = *model_) {
    EventLog log;
    auto held = engine->lock();
    (*held)->n_threads = 1;
    const auto result = run_generation(**held, path.filename().string(), path, r, cancel_, log, residency);
    EXPECT_TRUE(result.ok()) << result.message();
    return log.text();
  }

  static TempDir* dir_;
  static std::filesystem::path* model_;
  static std::filesystem::path* other_;
  std::atomic<bool> cancel_{false};
};
TempDir* KeptContext::dir_ = nullptr;
std::filesystem::path* KeptContext::model_ = nullptr;
std::filesystem::path* KeptContext::other_ = nullptr;

// Greedy decoding gives the same tokens on a kept context (after unrelated work, after a shared
// start, after the very same prompt) as on a fresh one.
TEST_F(KeptContext, GreedyTokensMatchAFreshContext) {
  const std::vector<std::string> prompts = {"once upon a time", "the quick brown fox", "once upon a hill",
                                            "once upon a hill", "a"};
  SharedEngine kept = make_shared_engine();
  for (const auto& prompt : prompts) {
    SCOPED_TRACE(prompt);
    const std::string warm = generate(kept, greedy(prompt));
    SharedEngine fresh = make_shared_engine();
    EXPECT_EQ(warm, generate(fresh, greedy(prompt)));
    EXPECT_FALSE(warm.empty());
  }
  EXPECT_TRUE((*kept->lock())->kept_context.has_value());
}

// A chat's next turn: the previous prompt and output are still in the cache, so only the new
// tokens (and always the prompt's last one) are decoded, and the answer is the one a fresh context
// gives.
TEST_F(KeptContext, NextTurnDecodesOnlyItsNewTokens) {
  SharedEngine engine = make_shared_engine();
  const std::string first_prompt = std::string(600, 'q') + " tell me";
  const std::string answer = generate(engine, greedy(first_prompt, 8));
  std::vector<int32_t> cached_after_first;
  {
    auto held = engine->lock();
    cached_after_first = (*held)->kept_context->tokens;
  }
  log::Capture capture;
  const auto second = greedy(first_prompt + answer + " and more", 8);
  EventLog log;
  {
    auto held = engine->lock();
    ASSERT_TRUE(run_generation(**held, "tiny.gguf", *model_, second, cancel_, log, nullptr).ok());
  }
  const auto progress = log.progress(GenStage::prompt);
  ASSERT_EQ(progress.size(), 1u);  // one chunk, though the prompt is longer than a batch
  const uint32_t P = progress[0].total;
  EXPECT_EQ(progress[0].done, P);
  // The cache held the first prompt and every decoded output token; all of them are reused when
  // the new prompt's tokens begin with them.
  auto held = engine->lock();
  const auto& tokens = (*held)->kept_context->tokens;
  size_t shared = 0;
  while (shared < cached_after_first.size() && tokens[shared] == cached_after_first[shared]) ++shared;
  EXPECT_GE(shared, 600u);
  EXPECT_TRUE(capture.contains("local-ai: " + std::to_string(shared) + " of the prompt's tokens were already in the cache"))
      << shared;
  held.value().unlock();
  EventLog fresh_log;
  SharedEngine fresh = make_shared_engine();
  EXPECT_EQ(log.text(), generate(fresh, second));
}

// The same prompt twice: all but its last token come from the cache; the log-probabilities of the
// next token then stay within 1e-4 of a fresh context's (the last token is decoded alone instead of
// inside a batch, which may reorder floating-point sums).
TEST_F(KeptContext, LogProbabilitiesMatchAFreshContextWithinTolerance) {
  constexpr double kTolerance = 1e-4;
  TextEngine engine;
  engine.n_threads = 1;
  ASSERT_TRUE(ensure_loaded(engine, "tiny.gguf", *model_, std::nullopt, nullptr).ok());
  const auto prompt = tokenize_text(engine.model.get(), "once upon a time there was a hill", true).value();
  const auto first = tokenize_text(engine.model.get(), "once upon a time there was a cat and a dog", true).value();
  const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(engine.model.get()));

  const auto decode_from = [&](llama_context* ctx, const std::vector<int32_t>& tokens, size_t from) {
    llama_batch batch = llama_batch_init(static_cast<int32_t>(tokens.size()), 0, 1);
    for (size_t i = from; i < tokens.size(); ++i) {
      const int32_t k = batch.n_tokens++;
      batch.token[k] = tokens[i];
      batch.pos[k] = static_cast<llama_pos>(i);
      batch.n_seq_id[k] = 1;
      batch.seq_id[k][0] = 0;
      batch.logits[k] = i + 1 == tokens.size();
    }
    EXPECT_EQ(llama_decode(ctx, batch), 0);
    llama_batch_free(batch);
    const float* logits = llama_get_logits_ith(ctx, -1);
    std::vector<double> logp(logits, logits + n_vocab);
    double top = *std::max_element(logp.begin(), logp.end());
    double sum = 0;
    for (double v : logp) sum += std::exp(v - top);
    for (double& v : logp) v = v - top - std::log(sum);
    return logp;
  };

  const ContextShape shape{512, kBatchSize};
  ASSERT_EQ(ready_generation_context(engine, shape, 0, first).value(), 0u);
  decode_from(engine.kept_context->context.get(), first, 0);
  engine.kept_context->tokens = first;
  const uint32_t cached = ready_generation_context(engine, shape, 0, prompt).value();
  EXPECT_GT(cached, 0u);
  EXPECT_LT(cached, prompt.size());
  const auto warm = decode_from(engine.kept_context->context.get(), prompt, cached);

  llama_context_params params = llama_context_default_params();
  params.n_ctx = shape.n_ctx;
  params.n_batch = shape.n_batch;
  params.swa_full = false;
  params.n_threads = params.n_threads_batch = 1;
  std::unique_ptr<llama_context, LlamaContextDeleter> fresh(llama_init_from_model(engine.model.get(), params));
  ASSERT_NE(fresh, nullptr);
  const auto cold = decode_from(fresh.get(), prompt, 0);
  double worst = 0;
  for (int32_t i = 0; i < n_vocab; ++i) worst = std::max(worst, std::abs(warm[i] - cold[i]));
  EXPECT_LE(worst, kTolerance);
  fresh.reset();
  engine.unload_model();
}

// A generation that needs another context size makes a new context; other threads reuse it.
TEST_F(KeptContext, AnotherShapeMakesANewContextThreadsDoNot) {
  SharedEngine engine = make_shared_engine();
  generate(engine, greedy("once"));
  llama_context* first = (*engine->lock())->kept_context->context.get();
  {
    auto held = engine->lock();
    (*held)->n_threads = 2;
    EventLog log;
    ASSERT_TRUE(run_generation(**held, "tiny.gguf", *model_, greedy("once"), cancel_, log, nullptr).ok());
    EXPECT_EQ((*held)->kept_context->context.get(), first);
    // (single-token decodes may use fewer on a busy machine; the prompt's use them all)
    EXPECT_EQ(llama_n_threads_batch((*held)->kept_context->context.get()), 2);
  }
  // A request for a smaller context (one its output share does not raise) gets a new one.
  auto small = greedy("once", 4);
  small.n_ctx = 600;
  generate(engine, small);
  auto held = engine->lock();
  EXPECT_EQ((*held)->kept_context->shape.n_ctx, 600u);
  EXPECT_LT(llama_n_ctx((*held)->kept_context->context.get()), 2048u);
}

// Residency on a registry of its own: the kept context is counted, released before any model is
// evicted, and gone on unload, on another model's load and when the idle model is unloaded.
class KeptContextResidency : public KeptContext {
 protected:
  void SetUp() override {
    EngineServices s = default_engine_services();
    s.residency_acquire_text = [this](uint64_t bytes, std::function<bool()> unloader) {
      return registry_.acquire(residency::ResidencySlot::text, bytes, std::move(unloader));
    };
    s.residency_forget_text = [this] { registry_.forget(residency::ResidencySlot::text); };
    s.residency_touch_text = [this] { registry_.touch(residency::ResidencySlot::text); };
    s.residency_set_text_bytes = [this](uint64_t b) { registry_.set_bytes(residency::ResidencySlot::text, b); };
    s.residency_set_text_releaser = [this](std::function<std::optional<uint64_t>()> r) {
      registry_.set_releaser(residency::ResidencySlot::text, std::move(r));
    };
    s.memory_budget = [this] { return budget_; };
    s.resident_bytes_except_text = [this] { return registry_.bytes_except(residency::ResidencySlot::text); };
    scoped_.emplace(std::move(s));
    facts_ = hardware::read_model_facts(*model_).value();
  }
  void TearDown() override { scoped_.reset(); }

  // What the generation thread does around a run: the run, then the slot set to the engine's bytes.
  void generation(const GenerateRequest& r, const std::filesystem::path& path = *model_) {
    generate(engine_, r, engine_, path);
    auto held = engine_->lock();
    if ((*held)->model) engine_services().residency_set_text_bytes((*held)->resident_bytes);
  }
  uint64_t text_bytes() {
    for (const auto& r : registry_.resident_models())
      if (r.slot == "text") return r.bytes;
    return 0;
  }
  bool context_kept() { return (*engine_->lock())->kept_context.has_value(); }
  bool model_loaded() { return (*engine_->lock())->model != nullptr; }

  residency::Registry::Clock::time_point now_{std::chrono::hours(1000)};
  uint64_t budget_ = uint64_t{1} << 40;
  residency::Registry registry_{residency::Registry::Hooks{[this] { return now_; }, [this] { return budget_; }, [] {}}};
  std::optional<ScopedEngineServices> scoped_;
  ModelFacts facts_;
  SharedEngine engine_ = make_shared_engine();
};

TEST_F(KeptContextResidency, CountedWhileKept) {
  generation(greedy("once"));
  ASSERT_TRUE(context_kept());
  const uint64_t counted = facts_.file_bytes + 2048 * facts_.kv_bytes_per_token;
  EXPECT_EQ(text_bytes(), counted);
  EXPECT_EQ((*engine_->lock())->resident_bytes, counted);
}

TEST_F(KeptContextResidency, ReleasedFirstUnderPressure) {
  generation(greedy("once"));
  const uint64_t weights = facts_.file_bytes;
  const uint64_t cache = 2048 * facts_.kv_bytes_per_token;
  // Another slot needs all but the weights: the context goes, the model stays.
  budget_ = weights + cache + 1000;
  ASSERT_TRUE(registry_.acquire(residency::ResidencySlot::image, cache, [] { return true; }).ok());
  EXPECT_FALSE(context_kept());
  EXPECT_TRUE(model_loaded());
  EXPECT_EQ(text_bytes(), weights);
  EXPECT_EQ((*engine_->lock())->resident_bytes, weights);
  // A busy engine keeps its context (and its model): the registry never waits for it.
  registry_.forget(residency::ResidencySlot::image);
  budget_ = uint64_t{1} << 40;
  generation(greedy("twice"));
  ASSERT_TRUE(context_kept());
  budget_ = weights + cache + 1000;
  auto held = engine_->lock();
  EXPECT_FALSE(registry_.acquire(residency::ResidencySlot::image, cache, [] { return true; }).ok());
  EXPECT_TRUE((*held)->kept_context.has_value());
}

TEST_F(KeptContextResidency, GoneOnUnloadAnotherLoadAndIdle) {
  generation(greedy("once"));
  ASSERT_TRUE(context_kept());
  {
    auto held = engine_->lock();
    (*held)->unload_model();
  }
  EXPECT_FALSE(context_kept());

  generation(greedy("once"));
  ASSERT_TRUE(context_kept());
  {
    auto held = engine_->lock();
    ASSERT_TRUE(ensure_loaded(**held, "other.gguf", *other_, std::nullopt, engine_).ok());
    EXPECT_FALSE((*held)->kept_context.has_value());
  }
  EXPECT_EQ(text_bytes(), (*engine_->lock())->resident_bytes);

  generation(greedy("once"), *other_);
  ASSERT_TRUE(context_kept());
  now_ += residency::kIdleLimit;
  registry_.reap_idle_pass();
  EXPECT_FALSE(context_kept());
  EXPECT_FALSE(model_loaded());
  EXPECT_TRUE(registry_.resident_models().empty());
}

}  // namespace
}  // namespace qm::local_ai
