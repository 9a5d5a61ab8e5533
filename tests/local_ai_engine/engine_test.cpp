// One generation on the text engine with tiny random-weight models. A JSON schema with a `const`
// forces the exact output whatever the weights, so streamed text, counts and stop strings can be
// asserted exactly; the vocabulary has single characters only, so each character is one token.
#include <gtest/gtest.h>
#include <llama.h>

#include <fstream>

#include "core/log.h"
#include "local_ai/engine/engine.h"
#include "local_ai/engine/services.h"
#include "local_ai/hardware/model_facts.h"
#include "local_ai/engine/utf8.h"
#include "local_ai_engine/support.h"

namespace qm::local_ai {
namespace {

using test::EventLog;
using test::TempDir;

class TextEngineRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto o = test::tiny_options();
    model_ = new std::filesystem::path(qm::test::write_tiny_gguf(dir_->path / "tiny.gguf", o).path);
    o.n_ctx_train = 256;
    o.seed = 7;
    short_ctx_ = new std::filesystem::path(qm::test::write_tiny_gguf(dir_->path / "short.gguf", o).path);
  }
  static void TearDownTestSuite() {
    delete model_;
    delete short_ctx_;
    delete dir_;
  }

  // Runs one generation on a fresh engine (or the given one) and returns its outcome.
  Status run(const GenerateRequest& r, EventLog& log, const std::filesystem::path& path = *model_,
             const SharedEngine& residency = nullptr) {
    auto engine = engine_->lock();
    (*engine)->n_threads = 1;
    return run_generation(**engine, path.filename().string(), path, r, cancel_, log, residency);
  }
  static GenerateRequest forced(const std::string& json_const) {
    GenerateRequest r;
    r.model_file = "tiny.gguf";
    r.prompt = "say it";
    r.json_schema = nlohmann::ordered_json{{"const", json_const}};
    return r;
  }
  static GenDone done_of(const EventLog& log) { return std::get<GenDone>((*log.last()).kind); }
  // How many tokens the loaded model makes of `text` (special tokens read as such).
  uint32_t tokens_of(const std::string& text) {
    auto engine = engine_->lock();
    const llama_vocab* vocab = llama_model_get_vocab((*engine)->model.get());
    std::vector<llama_token> tokens(256);
    const int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(), 256, false, true);
    return static_cast<uint32_t>(n);
  }

  static TempDir* dir_;
  static std::filesystem::path* model_;
  static std::filesystem::path* short_ctx_;
  SharedEngine engine_ = make_shared_engine();
  std::atomic<bool> cancel_{false};
};
TempDir* TextEngineRun::dir_ = nullptr;
std::filesystem::path* TextEngineRun::model_ = nullptr;
std::filesystem::path* TextEngineRun::short_ctx_ = nullptr;

TEST_F(TextEngineRun, SchemaConstForcesTheExactStreamAndCounts) {
  EventLog log;
  ASSERT_TRUE(run(forced("hello world"), log).ok());
  const auto events = log.events();
  ASSERT_GE(events.size(), 3u);
  // The prompt's progress comes first, then one token per character, then done.
  const auto& first = std::get<GenProgress>(events.front().kind);
  EXPECT_EQ(first.stage, GenStage::prompt);
  EXPECT_EQ(first.done, first.total);
  EXPECT_EQ(log.text(), "\"hello world\"");
  EXPECT_EQ(log.tokens().size(), 13u);
  EXPECT_EQ(done_of(log), (GenDone{GenFinish::stop, first.total, 13}));
}

// Stop strings inside the forced output: nothing from the stop string on is sent, the token that
// completes it is not counted, and a held tail that never became a stop string is flushed at the end.
TEST_F(TextEngineRun, StopStringsCutTheStream) {
  {
    EventLog log;
    auto r = forced("abcENDxyz");
    r.stop = {"", "END"};
    ASSERT_TRUE(run(r, log).ok());
    EXPECT_EQ(log.text(), "\"abc");
    EXPECT_EQ(done_of(log).finish, GenFinish::stop);
    EXPECT_EQ(done_of(log).completion_tokens, 6u);  // '"', a, b, c and the held E, N
  }
  {
    EventLog log;
    auto r = forced("ab");
    r.stop = {"b\"x"};
    ASSERT_TRUE(run(r, log).ok());
    EXPECT_EQ(log.tokens(), (std::vector<std::string>{"\"", "a", "b\""}));
    EXPECT_EQ(done_of(log).finish, GenFinish::stop);
    EXPECT_EQ(done_of(log).completion_tokens, 4u);
  }
}

TEST_F(TextEngineRun, MaxTokensEndsWithLength) {
  EventLog log;
  auto r = forced("hello world");
  r.max_tokens = 3;
  ASSERT_TRUE(run(r, log).ok());
  EXPECT_EQ(log.text(), "\"he");
  EXPECT_EQ(done_of(log).finish, GenFinish::length);
  EXPECT_EQ(done_of(log).completion_tokens, 3u);
  // 0 counts as 1.
  EventLog one;
  r.max_tokens = 0;
  ASSERT_TRUE(run(r, one).ok());
  EXPECT_EQ(done_of(one), (GenDone{GenFinish::length, done_of(log).prompt_tokens, 1}));
}

// A training context of 256 gives the smallest context, 512 tokens; the run ends once the next
// position would reach it.
TEST_F(TextEngineRun, ContextEndEndsWithLength) {
  EventLog log;
  auto r = forced(std::string(700, 'z'));
  r.prompt = std::string(99, 'q');
  ASSERT_TRUE(run(r, log, *short_ctx_).ok());
  const auto d = done_of(log);
  EXPECT_EQ(d.finish, GenFinish::length);
  EXPECT_GE(d.prompt_tokens, 99u);
  EXPECT_EQ(d.prompt_tokens + d.completion_tokens, 512u);
}

TEST_F(TextEngineRun, LongPromptIsDecodedInChunks) {
  EventLog log;
  auto r = forced("k");
  r.prompt = std::string(699, 'q');
  ASSERT_TRUE(run(r, log).ok());
  const auto prompt = log.progress(GenStage::prompt);
  const uint32_t P = done_of(log).prompt_tokens;
  ASSERT_EQ(prompt.size(), 2u);
  EXPECT_EQ(prompt[0], (GenProgress{GenStage::prompt, 512, P}));
  EXPECT_EQ(prompt[1], (GenProgress{GenStage::prompt, P, P}));
}

TEST_F(TextEngineRun, EmptyPromptFailsAfterLoading) {
  EventLog log;
  GenerateRequest r;
  r.model_file = "tiny.gguf";
  auto result = run(r, log);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "the prompt is empty: nothing to generate from");
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ((*engine_->lock())->loaded_key, "tiny.gguf");
}

TEST_F(TextEngineRun, ZeroTemperatureIsGreedyWhateverTheSeed) {
  std::string first;
  for (uint32_t seed : {1u, 99u}) {
    EventLog log;
    GenerateRequest r;
    r.prompt = "once upon";
    r.temperature = 0.0f;
    r.seed = seed;
    r.top_p = 0.1f;
    r.max_tokens = 12;
    ASSERT_TRUE(run(r, log).ok());
    if (first.empty()) first = log.text();
    else EXPECT_EQ(log.text(), first);
  }
}

TEST_F(TextEngineRun, MultibyteCharactersStreamWhole) {
  EventLog log;
  ASSERT_TRUE(run(forced("h\xC3\xA9llo \xE2\x9C\x93"), log).ok());
  EXPECT_EQ(log.text(), "\"h\xC3\xA9llo \xE2\x9C\x93\"");
  for (const auto& t : log.tokens()) {
    EXPECT_FALSE(t.empty());
    Utf8StreamDecoder check;
    EXPECT_EQ(check.feed(t), t);  // every piece is whole, valid text
    EXPECT_EQ(check.pending(), 0u);
  }
  // The bytes of é and ✓ come as separate byte tokens, so there are fewer pieces than tokens.
  EXPECT_LT(log.tokens().size(), done_of(log).completion_tokens);
}

// Messages without a template in the file use llama.cpp's built-in chatml.
TEST_F(TextEngineRun, MessagesRenderWithTheBuiltInTemplate) {
  EventLog log;
  auto r = forced("ok");
  r.messages = std::vector<ChatMessage>{{"system", "be brief"}, {"user", "hi"}};
  ASSERT_TRUE(run(r, log).ok());
  const std::string expected =
      "<|im_start|>system\nbe brief<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n";
  EXPECT_EQ(done_of(log).prompt_tokens, tokens_of(expected));
  EXPECT_EQ(log.text(), "\"ok\"");
}

// A template in the file is the one rendered (read from the loaded model, not the file again).
TEST_F(TextEngineRun, MessagesRenderWithTheModelsOwnTemplate) {
  TempDir dir;
  auto o = test::tiny_options();
  o.chat_template = "{% for m in messages %}[{{ m.role }}]{{ m.content }}{% endfor %}[assistant]";
  const auto path = qm::test::write_tiny_gguf(dir.path / "own.gguf", o).path;
  EventLog log;
  auto r = forced("ok");
  r.messages = std::vector<ChatMessage>{{"system", "be brief"}, {"user", "hi"}};
  ASSERT_TRUE(run(r, log, path).ok());
  const std::string expected = "[system]be brief[user]hi[assistant]";
  EXPECT_EQ(done_of(log).prompt_tokens, tokens_of(expected));
  EXPECT_EQ(log.text(), "\"ok\"");
}

TEST_F(TextEngineRun, UnknownTemplateFailsAfterTheFoldedRetry) {
  TempDir dir;
  auto o = test::tiny_options();
  o.chat_template = "{{ this is no template anyone knows }}";
  const auto path = qm::test::write_tiny_gguf(dir.path / "odd.gguf", o).path;
  EventLog log;
  auto r = forced("ok");
  r.messages = std::vector<ChatMessage>{{"system", "s"}, {"user", "u"}};
  auto result = run(r, log, path);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message().rfind("chat template failed: ", 0), 0u) << result.message();
  EXPECT_TRUE(log.events().empty());
}

TEST_F(TextEngineRun, MissingOrCorruptModelFileFailsToLoad) {
  TempDir dir;
  const auto corrupt = dir.path / "corrupt.gguf";
  std::ofstream(corrupt) << "this is not a model";
  for (const auto& path : {corrupt, dir.path / "missing.gguf"}) {
    EventLog log;
    auto result = run(forced("x"), log, path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), "could not read GGUF header: " + path.string());
    EXPECT_FALSE((*engine_->lock())->loaded_key.has_value());
  }
  // With pool devices no plan is made and llama.cpp's own load error follows our prefix.
  auto engine = engine_->lock();
  (*engine)->n_threads = 1;
  (*engine)->pool_devices = std::vector<size_t>{0};
  EventLog log;
  auto result = run_generation(**engine, "corrupt.gguf", corrupt, forced("x"), cancel_, log, nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message().rfind("failed to load model corrupt.gguf: ", 0), 0u) << result.message();
  EXPECT_FALSE((*engine)->loaded_key.has_value());
}

TEST_F(TextEngineRun, LoadsAKeyOnceAndSwitchesKeys) {
  log::Capture capture;
  TempDir dir;
  const auto other = qm::test::write_tiny_gguf(dir.path / "other.gguf", test::tiny_options()).path;
  auto engine = engine_->lock();
  ASSERT_TRUE(ensure_loaded(**engine, "tiny.gguf", *model_, std::nullopt, nullptr).ok());
  ASSERT_TRUE(ensure_loaded(**engine, "tiny.gguf", *model_, std::nullopt, nullptr).ok());
  EXPECT_EQ(capture.messages(log::Level::info, kEngineLogTarget).size(), 2u);  // loading + loaded, once
  ASSERT_TRUE(ensure_loaded(**engine, "other.gguf", other, std::nullopt, nullptr).ok());
  EXPECT_EQ((*engine)->loaded_key, "other.gguf");
  const auto info = capture.messages(log::Level::info, kEngineLogTarget);
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info[0].rfind("local-ai: loading tiny.gguf with 0/2 layers on cpu (vram free 0.0 GB, weights 0.", 0), 0u)
      << info[0];
  EXPECT_EQ(info[1], "local-ai: loaded tiny.gguf");
  EXPECT_EQ(info[3], "local-ai: loaded other.gguf");
  (*engine)->unload_model();
  EXPECT_FALSE((*engine)->loaded_key.has_value());
  EXPECT_EQ((*engine)->model, nullptr);
}

// The memory budget bounds the context; residency sees the load estimate and the real size.
TEST_F(TextEngineRun, MemoryBudgetBoundsTheContext) {
  const auto facts = hardware::read_model_facts(*model_);
  ASSERT_TRUE(facts.has_value());
  ASSERT_GT(facts->kv_bytes_per_token, 0u);
  std::vector<std::string> calls;
  auto s = default_engine_services();
  const uint64_t budget = facts->file_bytes + kMemoryKeptBack +
                          static_cast<uint64_t>(1.5 * static_cast<double>(facts->kv_bytes_per_token) * 1000);
  s.memory_budget = [budget] { return budget; };
  s.residency_acquire_text = [&](uint64_t bytes, std::function<bool()>) {
    calls.push_back("acquire " + std::to_string(bytes));
    return Status();
  };
  s.residency_set_text_bytes = [&](uint64_t bytes) { calls.push_back("set " + std::to_string(bytes)); };
  s.residency_forget_text = [&] { calls.push_back("forget"); };
  s.residency_touch_text = [&] { calls.push_back("touch"); };
  ScopedEngineServices scoped(s);

  EventLog log;
  auto r = forced("x");
  r.prompt = std::string(1199, 'q');
  auto result = run(r, log, *model_, engine_);
  ASSERT_FALSE(result.ok());
  const uint32_t P = [&] {
    auto engine = engine_->lock();
    const std::string text = r.prompt;
    std::vector<llama_token> t(2000);
    return static_cast<uint32_t>(llama_tokenize(llama_model_get_vocab((*engine)->model.get()), text.data(),
                                                static_cast<int32_t>(text.size()), t.data(), 2000, false, true));
  }();
  EXPECT_EQ(result.message(), "the prompt (" + std::to_string(P) +
                                  " tokens) is too long for this device's memory (about 1000 tokens fit). Try a "
                                  "smaller selection, or a smaller model.");
  const uint64_t load_estimate = facts->file_bytes + facts->kv_bytes_per_token * 2048;  // 8192 limited to training
  EXPECT_EQ(calls, (std::vector<std::string>{"forget", "acquire " + std::to_string(load_estimate), "touch"}));

  // A short prompt runs in a 1000-token context, which residency hears about.
  calls.clear();
  EventLog ok_log;
  ASSERT_TRUE(run(forced("x"), ok_log, *model_, engine_).ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"touch", "set " + std::to_string(facts->file_bytes + 1000 * facts->kv_bytes_per_token)}));
}

TEST_F(TextEngineRun, PromptLongerThanTheTrainingContextFails) {
  EventLog log;
  auto r = forced("x");
  r.prompt = std::string(2100, 'q');
  auto result = run(r, log);
  ASSERT_FALSE(result.ok());
  const auto& m = result.message();
  EXPECT_EQ(m.rfind("prompt (", 0), 0u) << m;
  EXPECT_NE(m.find(" tokens) does not fit the model context (2048)"), std::string::npos) << m;
}

TEST_F(TextEngineRun, CancelBeforeStartLoadsNothing) {
  cancel_ = true;
  EventLog log;
  ASSERT_TRUE(run(forced("x"), log).ok());
  EXPECT_EQ(log.events().size(), 1u);
  EXPECT_EQ(done_of(log), (GenDone{GenFinish::cancel, 0, 0}));
  EXPECT_FALSE((*engine_->lock())->loaded_key.has_value());
}

TEST_F(TextEngineRun, CancelMidStreamEndsWithCancel) {
  EventLog log;
  log.on_event = [this](const GenEvent& e) {
    if (std::holds_alternative<GenToken>(e.kind)) cancel_ = true;
  };
  ASSERT_TRUE(run(forced("hello world"), log).ok());
  EXPECT_EQ(log.text(), "\"");
  EXPECT_EQ(done_of(log).finish, GenFinish::cancel);
  EXPECT_EQ(done_of(log).completion_tokens, 1u);
}

TEST_F(TextEngineRun, CancelBetweenPromptChunks) {
  EventLog log;
  log.on_event = [this](const GenEvent& e) {
    if (std::holds_alternative<GenProgress>(e.kind)) cancel_ = true;
  };
  auto r = forced("x");
  r.prompt = std::string(700, 'q');
  ASSERT_TRUE(run(r, log).ok());
  const auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  const uint32_t P = std::get<GenProgress>(events[0].kind).total;
  EXPECT_EQ(std::get<GenProgress>(events[0].kind).done, 512u);
  EXPECT_EQ(done_of(log), (GenDone{GenFinish::cancel, P, 0}));
}

TEST_F(TextEngineRun, SchemaErrorsNameTheirStep) {
  EventLog log;
  auto r = forced("x");
  r.json_schema = nlohmann::ordered_json{{"$ref", "#/definitions/nowhere"}};
  auto result = run(r, log);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message().rfind("schema\xE2\x86\x92grammar failed: ", 0), 0u) << result.message();
}

// An array the schema asks a million items of would be unrolled into a million nested rules (the
// stack and memory run out); a float bound of an integer would be converted without asking.
TEST_F(TextEngineRun, SchemaNumbersPastTheirBoundsAreRefusedBeforeTheGrammar) {
  const struct {
    nlohmann::ordered_json schema;
    std::string error;
  } cases[] = {
      {{{"type", "array"}, {"items", {{"type", "integer"}}}, {"minItems", 1000000}},
       "schema\xE2\x86\x92grammar failed: `minItems`: invalid value: integer `1000000`, expected an integer from 0 to 1024"},
      {{{"type", "integer"}, {"minimum", 1e30}},
       "schema\xE2\x86\x92grammar failed: `minimum`: invalid value: floating point `1e30`, expected a number from "
       "-9223372036854775808 to 9223372036854775807"},
  };
  for (const auto& c : cases) {
    EventLog log;
    auto r = forced("x");
    r.json_schema = c.schema;
    auto result = run(r, log);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), c.error);
  }
}

}  // namespace
}  // namespace qm::local_ai
