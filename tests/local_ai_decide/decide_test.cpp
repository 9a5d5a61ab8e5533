// Whole decisions on the shared text engine with a tiny decision model: the probabilities against
// a straightforward reference (every question decoded after the state in one fresh context, the
// head applied in double precision), their shapes and sums, determinism, every error text, the
// busy flag and residency figures, the engine lock shared with generations, and unloading.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <latch>
#include <numeric>

#include "local_ai/decide/decide.h"
#include "local_ai/engine/services.h"
#include "local_ai/manager/commands.h"
#include "local_ai/residency/residency.h"
#include "local_ai_decide/support.h"
#include "local_ai_engine/support.h"
#include "shell/paths.h"

namespace qm::local_ai::decide {
namespace {

using namespace std::chrono_literals;

// Probabilities of one question computed the plain way: a fresh context per question, the state
// and then the question decoded in one batch each (every row output), hidden states read at the
// closing markers, the head in double precision.
std::vector<double> reference_probs(llama_model* model, const DecidePrompt& prompt, size_t question,
                                    const test::HeadSpec& spec) {
  // The weights come from the spec itself, not from the head file, so an error in reading the file
  // shows up as a difference from the reference. The caller must pass the spec that the file under
  // test was written from.
  const auto t = spec.tensors();
  const auto& q = prompt.questions[question];
  llama_context_params params = llama_context_default_params();
  // The state and the question share this context, so together they must stay within 512 tokens.
  // Each part is also decoded as a single batch, which n_batch and n_ubatch must hold in one
  // piece.
  params.n_ctx = 512;
  params.n_batch = 512;
  params.n_ubatch = 512;
  // Embeddings without pooling give one hidden state for each token. A pooled context would merge
  // the rows that are read by index below.
  params.embeddings = true;
  params.pooling_type = LLAMA_POOLING_TYPE_NONE;
  params.n_threads = 1;
  params.n_threads_batch = 1;
  std::unique_ptr<llama_context, void (*)(llama_context*)> ctx(llama_init_from_model(model, params), llama_free);
  // A gtest ASSERT needs a function that returns void, so the context is checked with EXPECT here.
  EXPECT_TRUE(ctx);
  // Decodes one part as sequence 0, its first token at position start. The batch is allocated for
  // exactly this part and freed after the decode.
  const auto decode = [&](const std::vector<int32_t>& tokens, size_t start) {
    llama_batch batch = llama_batch_init(static_cast<int32_t>(tokens.size()), 0, 1);
    for (size_t i = 0; i < tokens.size(); ++i) {
      batch.token[i] = tokens[i];
      batch.pos[i] = static_cast<llama_pos>(start + i);
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      // With every token marked as an output, the row number equals the token's index in the
      // batch. If only some were marked, option_ends and last_index could not be used directly as
      // positions in the batch.
      batch.logits[i] = 1;
    }
    batch.n_tokens = static_cast<int32_t>(tokens.size());
    EXPECT_EQ(llama_decode(ctx.get(), batch), 0);
    llama_batch_free(batch);
  };
  decode(prompt.state_tokens, 0);
  // The question continues at the position after the state, so it attends to the state in the same
  // sequence. It has to be the last decode: row() reads the outputs of the latest batch, and the
  // indices in the prompt count from the question's first token.
  decode(q.tokens, prompt.state_tokens.size());

  const auto row = [&](uint64_t index) { return llama_get_embeddings_ith(ctx.get(), static_cast<int32_t>(index)); };
  // Computes w * h + b with w stored row by row, one row of hidden values for each output. With 64
  // hidden values, output 1 starts at w[64].
  const auto project = [&](const std::vector<float>& w, const std::vector<float>& b, const float* h) {
    std::vector<double> out(spec.head_dim);
    for (uint64_t i = 0; i < spec.head_dim; ++i) {
      double sum = b[i];
      for (uint64_t k = 0; k < spec.hidden; ++k) sum += double(w[i * spec.hidden + k]) * double(h[k]);
      out[i] = sum;
    }
    return out;
  };
  // The closing marker of the question gives the query and the closing marker of each option gives
  // a key. Each side has its own weights and bias, so mixing them up changes the scores.
  const auto query = project(t.q_weight, t.q_bias, row(q.last_index));
  // Scaled dot product, divided once more by the temperature. With 8 head dimensions and a
  // temperature of 0.5 the factor is 0.3536 / 0.5, about 0.707.
  const double scale = 1.0 / std::sqrt(double(spec.head_dim)) / std::stod(spec.temperature);
  std::vector<double> scores;
  for (uint64_t end : q.option_ends) {
    const auto key = project(t.k_weight, t.k_bias, row(end));
    scores.push_back(std::inner_product(query.begin(), query.end(), key.begin(), 0.0) * scale);
  }
  // Softmax with the largest score taken off first: every exponent is then at most 0, so nothing
  // overflows, and the sum is at least 1, so the division is defined. The question needs at least
  // one option, or there is no largest score to read.
  const double m = *std::max_element(scores.begin(), scores.end());
  double sum = 0;
  // Replaces each score by its exponential and adds it up in the same step. Scores 2 and 1 become
  // 1 and 0.368, the sum is 1.368, and the results are about 0.731 and 0.269.
  for (double& s : scores) sum += (s = std::exp(s - m));
  for (double& s : scores) s /= sum;
  return scores;
}

// Gives each test its own data home with a tiny model and a matching head on disk, and an engine
// that has loaded nothing yet. The data home is declared before the state, so it is created first
// and destroyed after it.
class Decision : public ::testing::Test {
 protected:
  // Writes the files under the names that request() uses. The guard taken for the thread count
  // ends with this function; if it lived on, the first decision would wait for it forever. One
  // thread matches the reference context.
  void SetUp() override {
    std::filesystem::create_directories(home_.store());
    qm::test::write_tiny_gguf(home_.store() / "tavik.gguf", test::decision_model_options());
    test::write_head(home_.store() / "tavik-head.safetensors", spec_);
    auto engine = state_.engine->lock();
    (*engine)->n_threads = 1;
  }
  // Taking the lock waits until background work has let go of the engine, before the members it
  // uses are destroyed. The guard is a temporary and is released at once.
  void TearDown() override { (void)state_.engine->lock(); }

  static DecideRequest request(TavikRecord record) {
    return DecideRequest{"tavik.gguf", "tavik-head.safetensors", std::move(record)};
  }
  // Runs a decision through the public entry point with the fixture's two files. It takes the
  // engine lock itself, so a test must not hold that lock while calling it.
  Result<DecideResult> run(TavikRecord record) { return local_ai_decide(state_, shell::PathResolver{}, request(std::move(record))); }
  // Copies the key while the temporary guard still exists. Like run(), it blocks if the calling
  // test holds the lock, and it needs an unpoisoned lock because the result is dereferenced
  // unchecked.
  std::optional<std::string> loaded() { return (*state_.engine->lock())->loaded_key; }
  // Reads the residency list through free functions and not through state_, so it needs no engine
  // lock and can be called while one is held.
  std::vector<ResidentInfo> text_slot() {
    std::vector<ResidentInfo> out;
    for (const auto& r : residency::resident_models())
      if (r.slot == "text") out.push_back(r);
    return out;
  }

  // The questions have 3, 1 and 4 options. Tests rely on these counts and on the order: question 1
  // is the one with a single option, and question 2 is used to check that the probabilities are
  // spread.
  static TavikRecord sample() {
    return TavikRecord{"the rain falls on the old harbour",
                       {{"what happens next", {"a storm", "calm", "a ship arrives"}},
                        {"is it night", {"yes"}},
                        {"who speaks", {"the captain", "nobody", "a child", "the sea"}}}};
  }

  local_ai::test::ScopedDataHome home_;
  LocalAiState state_;
  test::HeadSpec spec_;
};

// Two heads (the second with another temperature) against the reference.
TEST_F(Decision, ProbabilitiesFollowTheHeadInOptionOrder) {
  test::HeadSpec cooler;
  cooler.seed = 5;
  // Half the default temperature of 1 doubles the scale of the scores, so a decision that ignored
  // the temperature would differ from the reference.
  cooler.temperature = "0.5";
  test::write_head(home_.store() / "cooler.safetensors", cooler);
  const TavikRecord record = sample();
  // File and spec travel as a pair, so the reference is always computed with the weights of the
  // head that the decision used.
  for (const auto& [file, spec] : {std::pair{"tavik-head.safetensors", spec_}, std::pair{"cooler.safetensors", cooler}}) {
    auto result = local_ai_decide(state_, shell::PathResolver{}, {"tavik.gguf", file, record});
    ASSERT_TRUE(result.ok()) << result.message();

    // Locked after the decision has returned, because the decision needs the lock itself. From
    // here to the end of the round the guard keeps the model in place for the prompt and the
    // reference, and it is released before the next head is tried.
    auto engine = state_.engine->lock();
    // The prompt is built again from the same record to give the reference its tokens and marker
    // indices.
    auto prompt = build_decide_prompt((*engine)->model.get(), record);
    ASSERT_TRUE(prompt.ok());
    EXPECT_EQ(result->state_tokens, prompt->state_tokens.size());
    ASSERT_EQ(result->probs.size(), 3u);
    for (size_t q = 0; q < 3; ++q) {
      const auto& probs = result->probs[q];
      ASSERT_EQ(probs.size(), record.questions[q].options.size()) << q;
      // Negative zero is the neutral start of a float sum: adding it to any value leaves that
      // value unchanged, including the sign of a zero.
      float sum = -0.0f;
      for (float p : probs) {
        EXPECT_GE(p, 0.0f);
        sum += p;
      }
      // Allows four float steps at 1, about 4.8e-7, for the rounding in the division and in this
      // sum.
      EXPECT_NEAR(sum, 1.0f, 4 * std::numeric_limits<float>::epsilon()) << q;
      const auto expected = reference_probs((*engine)->model.get(), *prompt, q, spec);
      // The decision works in its own context and the reference in double precision, so the values
      // agree closely but not bit for bit.
      for (size_t j = 0; j < probs.size(); ++j) EXPECT_NEAR(probs[j], expected[j], 1e-5) << file << " " << q << "/" << j;
    }
    // A single option is certain.
    EXPECT_EQ(result->probs[1], (std::vector<float>{1.0f}));
    // The weights keep the options apart, so the comparison above says something about their order.
    const auto& who = result->probs[2];
    // A spread of 0.02 is 2000 times the tolerance of 1e-5 used above, so swapping the most and
    // the least likely option could not pass unnoticed.
    EXPECT_GT(*std::max_element(who.begin(), who.end()) - *std::min_element(who.begin(), who.end()), 0.02f) << file;
  }
}

// The decoding step's own failures: a token the model does not have, an index never decoded.
TEST_F(Decision, HiddenStateFailures) {
  // A decision without questions is the short way to get the model loaded; SetUp only writes the
  // files.
  ASSERT_TRUE(run(TavikRecord{"s", {}}).ok());
  auto engine = state_.engine->lock();
  llama_context_params params = llama_context_default_params();
  // Room for the 600-token part further down, which has to fit in one sequence.
  params.n_ctx = 1024;
  params.embeddings = true;
  params.pooling_type = LLAMA_POOLING_TYPE_NONE;
  params.n_threads = 1;
  params.n_threads_batch = 1;
  std::unique_ptr<llama_context, void (*)(llama_context*)> ctx(llama_init_from_model((*engine)->model.get(), params),
                                                               llama_free);
  ASSERT_TRUE(ctx);
  const int32_t n_vocab = llama_vocab_n_tokens(llama_model_get_vocab((*engine)->model.get()));
  // Valid token ids end at n_vocab - 1, so the second token is refused while the first is fine.
  auto bad = decision_hidden_states(ctx.get(), {1, n_vocab + 5}, 0, {1});
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 is a test for the prefix. The wording after it is left
  // open, but there has to be some.
  EXPECT_EQ(bad.message().rfind("decode failed: ", 0), 0u) << bad.message();
  EXPECT_GT(bad.message().size(), std::string("decode failed: ").size());

  // Two tokens have the indices 0 and 1, so index 2 has no row although index 1 does. The tokens
  // may already sit in sequence 0, which is why the sequence is emptied before the next part
  // starts at position 0 again.
  auto missing = decision_hidden_states(ctx.get(), {1, 2}, 0, {1, 2});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "missing hidden state");

  // Rows come back in the order asked for, across batch boundaries.
  llama_memory_seq_rm(llama_get_memory(ctx.get()), 0, -1, -1);
  std::vector<int32_t> long_part(600, 300);
  // The indices are out of order on purpose, and 511 and 512 lie on either side of a 512-token
  // boundary. Index 599 is the last token of the part.
  auto rows = decision_hidden_states(ctx.get(), long_part, 0, {599, 3, 511, 512});
  ASSERT_TRUE(rows.ok()) << rows.message();
  ASSERT_EQ(rows->size(), 4u);
  for (const auto& r : *rows) EXPECT_EQ(r.size(), 64u);
  // All 600 tokens have the same id, so these rows differ only through their place in the
  // sequence. Returning one row for every index would fail here.
  EXPECT_NE((*rows)[0], (*rows)[1]);
}

TEST_F(Decision, RepeatsExactlyAndQuestionsDoNotSeeEachOther) {
  const TavikRecord record = sample();
  auto first = run(record);
  auto second = run(record);
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_TRUE(second.ok());
  // Two identical runs must agree bit for bit, so the vectors are compared without a tolerance.
  EXPECT_EQ(first->probs, second->probs);

  for (size_t q = 0; q < record.questions.size(); ++q) {
    // Each question is asked again alone with the same state. If questions could see each other,
    // the second and third would change once their predecessors were gone. A small tolerance
    // remains because the work is grouped differently.
    auto alone = run(TavikRecord{record.state, {record.questions[q]}});
    ASSERT_TRUE(alone.ok()) << alone.message();
    ASSERT_EQ(alone->probs.size(), 1u);
    ASSERT_EQ(alone->probs[0].size(), first->probs[q].size());
    for (size_t j = 0; j < alone->probs[0].size(); ++j) EXPECT_NEAR(alone->probs[0][j], first->probs[q][j], 1e-5) << q;
  }
}

TEST_F(Decision, RecordsWithoutQuestionsOrState) {
  auto none = run(TavikRecord{"some state", {}});
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_TRUE(none->probs.empty());
  // More than one token shows that the state was tokenized behind its opening marker even though
  // nothing was asked.
  EXPECT_GT(none->state_tokens, 1u);

  auto empty_state = run(TavikRecord{"", {{"q", {"a", "b"}}}});
  ASSERT_TRUE(empty_state.ok()) << empty_state.message();
  // The single token is the opening marker; an empty text adds none.
  EXPECT_EQ(empty_state->state_tokens, 1u);
  EXPECT_EQ(empty_state->probs.size(), 1u);
}

// File names, missing files and a broken head end the request before the engine is touched.
TEST_F(Decision, RefusalsBeforeTheEngine) {
  struct Case {
    DecideRequest request;
    std::string expected;
  };
  // Five bytes are fewer than the eight of the length field at the start of the file.
  test::write_bytes(home_.store() / "broken.safetensors", "short");
  // The records are left empty because none of these requests gets as far as reading one. A
  // missing model and a missing head give the same message.
  const std::vector<Case> cases = {
      {{"../tavik.gguf", "tavik-head.safetensors", {}}, "invalid model file name: ../tavik.gguf"},
      {{"tavik.gguf", "head.exe", {}}, "invalid model file name: head.exe"},
      {{"absent.gguf", "tavik-head.safetensors", {}}, "Tavik is not downloaded"},
      {{"tavik.gguf", "absent.safetensors", {}}, "Tavik is not downloaded"},
      {{"tavik.gguf", "broken.safetensors", {}}, "Tavik head: too short"},
  };
  for (const auto& c : cases) {
    auto result = local_ai_decide(state_, shell::PathResolver{}, c.request);
    ASSERT_FALSE(result.ok()) << c.expected;
    EXPECT_EQ(result.message(), c.expected);
  }
  // Nothing was loaded by SetUp, so an empty key shows that none of the refusals came after a
  // model load.
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_FALSE(state_.busy->load());
}

// Failures after the load leave the engine usable: the next request succeeds.
TEST_F(Decision, FailuresOnTheEngineLeaveItUsable) {
  // An empty list of special tokens gives a model that loads normally but lacks the markers.
  qm::test::write_tiny_gguf(home_.store() / "plain.gguf", test::decision_model_options({}));
  auto short_options = test::decision_model_options();
  // Below the smallest context of 512 tokens, so even a request of a few tokens is refused.
  short_options.n_ctx_train = 256;
  qm::test::write_tiny_gguf(home_.store() / "short.gguf", short_options);
  test::write_bytes(home_.store() / "corrupt.gguf", "GGUF not really");
  test::HeadSpec narrow;
  narrow.hidden = 32;
  test::write_head(home_.store() / "narrow.safetensors", narrow);

  struct Case {
    DecideRequest request;
    std::string expected;
  };
  const TavikRecord fine{"s", {{"q", {"a", "b"}}}};
  // Each request differs from a working one in a single point: the model's markers, its context
  // length, the head's hidden size or the options.
  const std::vector<Case> cases = {
      {{"plain.gguf", "tavik-head.safetensors", fine}, "this model has no <|fim_prefix|> token; it is not a Tavik model"},
      {{"short.gguf", "tavik-head.safetensors", fine}, "this request needs 512 tokens; the model holds 256"},
      {{"tavik.gguf", "narrow.safetensors", fine}, "the head is for hidden size 32, the model gives 64 (of 64)"},
      {{"tavik.gguf", "tavik-head.safetensors", {"s", {{"q", {}}}}}, "a question needs at least one option"},
  };
  for (const auto& c : cases) {
    auto result = local_ai_decide(state_, shell::PathResolver{}, c.request);
    ASSERT_FALSE(result.ok()) << c.expected;
    EXPECT_EQ(result.message(), c.expected);
    EXPECT_FALSE(state_.busy->load());
    // The failing request's model is still loaded, which shows that the failure came after the
    // load. This has to be read before the next run, which switches back to tavik.gguf.
    EXPECT_EQ(loaded(), c.request.model_file);
    ASSERT_TRUE(run(fine).ok()) << "after: " << c.expected;
  }

  // Kept out of the loop because here the load itself fails, so the check that the requested model
  // is loaded would not hold.
  auto corrupt = local_ai_decide(state_, shell::PathResolver{}, {"corrupt.gguf", "tavik-head.safetensors", fine});
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.message(), "could not read GGUF header: " + (home_.store() / "corrupt.gguf").string());
  EXPECT_FALSE(state_.busy->load());
  EXPECT_TRUE(run(fine).ok());
}

TEST_F(Decision, MemoryLeftBoundsTheContext) {
  EngineServices services = default_engine_services();
  // Replaces one service and keeps the defaults for the others. A budget of 0 leaves just the
  // smallest context of 512 tokens.
  services.memory_budget = [] { return uint64_t{0}; };
  ScopedEngineServices scoped(services);
  // Within the smallest context the request still runs; beyond it the memory refuses.
  ASSERT_TRUE(run(TavikRecord{"s", {{"q", {"a"}}}}).ok());
  // With this tokenizer each further x is one more token, so 600 of them exceed 512.
  TavikRecord longer{std::string(600, 'x'), {{"q", {"a"}}}};
  auto result = run(longer);
  ASSERT_FALSE(result.ok());
  auto engine = state_.engine->lock();
  auto prompt = build_decide_prompt((*engine)->model.get(), longer);
  // The expected count is taken from the prompt builder: the state plus the one question. The lock
  // is taken after the run, since the decision needs it too.
  const uint64_t needed = prompt->state_tokens.size() + prompt->questions[0].tokens.size();
  EXPECT_EQ(result.message(), "this request (" + std::to_string(needed) +
                                  " tokens) is too long for this device's memory (about 512 tokens fit)");
}

// The slot holds the decision context's cache while the decision runs (busy set), then the engine's
// own figure again (busy cleared), and its last use is renewed.
TEST_F(Decision, BusyFlagAndResidencyFigures) {
  struct Call {
    std::string what;
    uint64_t bytes;
    bool busy;
  };
  auto calls = std::make_shared<std::vector<Call>>();
  EngineServices services = default_engine_services();
  // The hooks get their own copy of the pointer and read the same flag that the decision sets.
  auto busy = state_.busy;
  // Notes the figure together with the busy flag at that moment, then passes the call on to the
  // real residency list. Without passing it on, the check of text_slot() at the end would find a
  // figure that the decision did not set.
  services.residency_set_text_bytes = [calls, busy](uint64_t bytes) {
    calls->push_back({"set", bytes, busy->load()});
    residency::residency_set_bytes(residency::ResidencySlot::text, bytes);
  };
  services.residency_touch_text = [calls, busy] {
    calls->push_back({"touch", 0, busy->load()});
    residency::residency_touch(residency::ResidencySlot::text);
  };
  ScopedEngineServices scoped(services);
  ASSERT_TRUE(run(TavikRecord{"s", {{"q", {"a", "b"}}}}).ok());

  auto engine = state_.engine->lock();
  ASSERT_TRUE((*engine)->facts);
  const auto& facts = *(*engine)->facts;
  // With a cost of 0 per token, the first figure would be the file size alone and would say
  // nothing about the cache.
  ASSERT_GT(facts.kv_bytes_per_token, 0u);
  ASSERT_EQ(calls->size(), 3u);
  EXPECT_EQ((*calls)[0].what, "set");
  // The request is a few tokens long, so its context has the smallest size of 512 and the cache is
  // charged for all of it.
  EXPECT_EQ((*calls)[0].bytes, facts.file_bytes + facts.kv_bytes_per_token * 512);
  EXPECT_TRUE((*calls)[0].busy);
  EXPECT_EQ((*calls)[1].what, "set");
  EXPECT_EQ((*calls)[1].bytes, (*engine)->resident_bytes);
  // The flag is already down when the engine's own figure is put back, so the order of these two
  // steps is part of the check.
  EXPECT_FALSE((*calls)[1].busy);
  EXPECT_EQ((*calls)[2].what, "touch");
  ASSERT_EQ(text_slot().size(), 1u);
  EXPECT_EQ(text_slot()[0].bytes, (*engine)->resident_bytes);
}

TEST_F(Decision, PoisonedEngineLock) {
  state_.engine->poison();
  auto result = run(TavikRecord{"s", {}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "inference engine lock poisoned");
  EXPECT_FALSE(state_.busy->load());
  // Takes the mark off again so that the fixture does not end with a poisoned lock.
  state_.engine->clear_poison();
}

// A running generation holds the engine: the decision waits for it and runs after it ends.
TEST_F(Decision, WaitsForARunningGeneration) {
  local_ai::test::EventLog log;
  // The generation counts down reached inside its first token event and then waits for release, so
  // the test knows for certain that it is in the middle of its run.
  std::latch reached(1), release(1);
  std::atomic<bool> blocked{false};
  std::atomic<int> order{0};
  int generation_done_at = 0;
  log.on_event = [&](const GenEvent& e) {
    // The exchange lets just the first token block. A second count_down on reached would take the
    // latch below zero, which is undefined.
    if (std::holds_alternative<GenToken>(e.kind) && !blocked.exchange(true)) {
      reached.count_down();
      release.wait();
    }
    if (std::holds_alternative<GenDone>(e.kind)) generation_done_at = ++order;
  };
  GenerateRequest generate;
  generate.model_file = "tavik.gguf";
  generate.prompt = "hello";
  generate.max_tokens = 4;
  // The call has to return while the generation goes on in the background, since the first token
  // event blocks until the test releases it.
  ASSERT_TRUE(local_ai_generate(state_, generate, log.channel()).ok());
  reached.wait();

  int decision_done_at = 0;
  // The async policy forces a thread of its own. A deferred call would not start before get(), and
  // wait_for would report deferred instead of timeout.
  auto decision = std::async(std::launch::async, [&] {
    auto r = run(TavikRecord{"s", {{"q", {"a", "b"}}}});
    decision_done_at = ++order;
    return r;
  });
  // Not a timing check: the decision cannot finish while the generation holds the engine.
  EXPECT_EQ(decision.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(local_ai_status(state_).busy);
  // The checks since reached.wait() are EXPECTs for a reason: leaving the test early would keep
  // the generation stuck in release.wait() and the decision stuck behind it.
  release.count_down();
  auto result = decision.get();
  ASSERT_TRUE(result.ok()) << result.message();
  ASSERT_TRUE(log.wait_final());
  // The shared counter gives 1 to whichever ends first. Both numbers are read after get() and
  // wait_final(), when both threads have written theirs.
  EXPECT_EQ(generation_done_at, 1);
  EXPECT_EQ(decision_done_at, 2);
  // The decision found the generation's model loaded.
  EXPECT_EQ(loaded(), "tavik.gguf");
  EXPECT_FALSE(state_.busy->load());
}

TEST_F(Decision, UnloadDropsTheModelAndForgetsTheSlot) {
  // Nothing loaded: still answers, nothing in the slot.
  local_ai_unload(state_);
  EXPECT_TRUE(text_slot().empty());

  ASSERT_TRUE(run(TavikRecord{"s", {}}).ok());
  ASSERT_EQ(loaded(), "tavik.gguf");
  ASSERT_EQ(text_slot().size(), 1u);
  local_ai_unload(state_);
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_TRUE(text_slot().empty());

  // A poisoned lock leaves the engine as it is, but the slot is forgotten all the same.
  ASSERT_TRUE(run(TavikRecord{"s", {}}).ok());
  state_.engine->poison();
  local_ai_unload(state_);
  EXPECT_TRUE(text_slot().empty());
  // Cleared before loaded(), which cannot read the key through a poisoned lock.
  state_.engine->clear_poison();
  EXPECT_EQ(loaded(), "tavik.gguf");
}

TEST_F(Decision, UnloadWaitsForTheEngine) {
  ASSERT_TRUE(run(TavikRecord{"s", {}}).ok());
  // The test thread plays the part of a running request by holding the guard itself.
  auto held = state_.engine->lock();
  auto unload = std::async(std::launch::async, [&] { local_ai_unload(state_); });
  EXPECT_EQ(unload.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ((*held)->loaded_key, "tavik.gguf");
  // Released by hand and not at the end of the scope: unload.get() would otherwise wait for a
  // thread that waits for this guard, and loaded() needs the lock as well.
  held->unlock();
  unload.get();
  EXPECT_EQ(loaded(), std::nullopt);
}

}  // namespace
}  // namespace qm::local_ai::decide
