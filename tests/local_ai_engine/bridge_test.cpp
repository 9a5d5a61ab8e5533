// The whole road of a generation through the headless shell: the page calls "local_ai_generate"
// with a GenerateRequest and a channel, receives the id at once and then the channel's records;
// "local_ai_status" and "local_ai_cancel_generate" answer like the page expects.
#include <gtest/gtest.h>

#include "lib/dispatcher.h"
#include "lib/states.h"
#include "local_ai/manager/state.h"
#include "local_ai_engine/support.h"
#include "shell/fixture.h"

namespace qm::local_ai {
namespace {

using shell::testing::Harness;

// Runs the commands against a headless application whose data home holds one tiny model. invoke()
// covers a command's immediate reply and finish() the records that follow on its channel; both
// drive the main loop from the test's own thread. home_ is declared before h_, so the application
// is destroyed before its data home.
class GenerationBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.store());
    qm::test::write_tiny_gguf(home_.store() / "tiny.gguf", test::tiny_options());
    shell::Builder b;
    lib::manage_engine_states(b);
    b.invoke_handler(lib::dispatch);
    h_ = shell::testing::build(std::move(b));
    auto* state = h_.app->state<LocalAiState>();
    // The lock is held to the end of SetUp, so the thread count is set before a generation can use
    // the engine.
    auto engine = state->engine->lock();
    (*engine)->n_threads = 1;
  }
  void TearDown() override {
    // The generation threads are done with the engine before the application goes away.
    (void)h_.app->state<LocalAiState>()->engine->lock();
  }
  // Waits for the reply but does not judge it: a refused command comes back too, and the caller
  // checks ok() or error().
  shell::headless::CallPtr invoke(std::string_view name, std::string args) {
    auto c = h_.page().invoke(name, std::move(args));
    EXPECT_TRUE(h_.wait(c)) << name;
    return c;
  }
  // Pumps the main loop until the channel's last record is a done or an error.
  const std::vector<nlohmann::json>& finish(uint32_t channel) {
    // The last record decides, so an empty channel has to be ruled out before back() is read.
    h_.loop->pump_until([&] {
      const auto& m = h_.page().channel_messages(channel);
      return !m.empty() && (m.back()["type"] == "done" || m.back()["type"] == "error");
    });
    return h_.page().channel_messages(channel);
  }

  test::ScopedDataHome home_;
  Harness h_;
};

TEST_F(GenerationBridge, GenerateStreamsOnTheChannel) {
  const uint32_t ch = h_.page().make_channel();
  auto c = invoke("local_ai_generate", R"({"request":{"modelFile":"tiny.gguf","prompt":"hi","jsonSchema":{"const":"yes"}},"onEvent":)" +
                                            shell::headless::Page::channel_arg(ch) + "}");
  ASSERT_TRUE(c->ok()) << c->body;
  // The body is the generation id; this is the first generation of a fresh application.
  EXPECT_EQ(c->body, "1");
  const auto& messages = finish(ch);
  // At least one progress, one token and one done record.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["type"], "progress");
  EXPECT_EQ(messages.front()["stage"], "prompt");
  std::string text;
  for (const auto& m : messages)
    if (m["type"] == "token") text += m["text"].get<std::string>();
  // The schema admits only the JSON string, quotes included, however the tiny model would have
  // continued the prompt.
  EXPECT_EQ(text, "\"yes\"");
  // The prompt's token count is taken from the first progress record, so the check is that both
  // records agree. The five completion tokens match the five characters of "yes" with its quotes.
  const auto prompt_tokens = messages.front()["total"].get<uint32_t>();
  EXPECT_EQ(messages.back(), nlohmann::json::parse(R"({"type":"done","finish":"stop","promptTokens":)" +
                                                   std::to_string(prompt_tokens) + R"(,"completionTokens":5})"));

  (void)h_.app->state<LocalAiState>()->engine->lock();  // the thread has let go of the engine
  auto status = invoke("local_ai_status", "{}");
  ASSERT_TRUE(status->ok());
  EXPECT_EQ(status->json()["loadedModel"], "tiny.gguf");
  EXPECT_EQ(status->json()["busy"], false);
  EXPECT_EQ(status->json()["backend"], "cpu");
}

TEST_F(GenerationBridge, ErrorsTravelAsTheCommandsSay) {
  const uint32_t ch = h_.page().make_channel();
  const std::string channel = shell::headless::Page::channel_arg(ch);
  // A missing file and a missing field are refused in the reply itself, so no generation starts.
  // The channel must still be empty here, because the next call reuses it and expects exactly one
  // record.
  auto missing = invoke("local_ai_generate", R"({"request":{"modelFile":"gone.gguf"},"onEvent":)" + channel + "}");
  EXPECT_FALSE(missing->ok());
  EXPECT_EQ(missing->error(), "model file not installed: gone.gguf");
  auto no_model = invoke("local_ai_generate", R"({"request":{"prompt":"x"},"onEvent":)" + channel + "}");
  EXPECT_FALSE(no_model->ok());
  EXPECT_NE(no_model->error().find("missing field `modelFile`"), std::string::npos) << no_model->error();
  EXPECT_TRUE(h_.page().channel_messages(ch).empty());

  // An empty prompt fails after loading: one error record on the channel.
  auto empty = invoke("local_ai_generate", R"({"request":{"modelFile":"tiny.gguf"},"onEvent":)" + channel + "}");
  ASSERT_TRUE(empty->ok());
  const auto& messages = finish(ch);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            nlohmann::json::parse(R"({"type":"error","message":"the prompt is empty: nothing to generate from"})"));

  // No generation has id 77, yet cancelling it succeeds with null, so a page may cancel one that
  // has already ended.
  auto cancel = invoke("local_ai_cancel_generate", R"({"genId":77})");
  EXPECT_TRUE(cancel->ok());
  EXPECT_EQ(cancel->body, "null");
}

TEST_F(GenerationBridge, CancelStopsARunningGeneration) {
  const uint32_t ch = h_.page().make_channel();
  // The forced answer is 1800 letters plus two quotes, 1802 characters, and maxTokens leaves room
  // for all of it. That makes the run long enough to be interrupted.
  auto c = invoke("local_ai_generate", R"({"request":{"modelFile":"tiny.gguf","prompt":"go","maxTokens":1900,"jsonSchema":{"const":")" +
                                            std::string(1800, 'w') + R"("}},"onEvent":)" +
                                            shell::headless::Page::channel_arg(ch) + "}");
  ASSERT_TRUE(c->ok());
  // Waiting for a token proves the generation is under way, so the cancel meets a running one.
  h_.loop->pump_until([&] {
    for (const auto& m : h_.page().channel_messages(ch))
      if (m["type"] == "token") return true;
    return false;
  });
  // The reply to the first call is the id, pasted in as a JSON number.
  auto cancel = invoke("local_ai_cancel_generate", R"({"genId":)" + c->body + "}");
  EXPECT_EQ(cancel->body, "null");
  const auto& messages = finish(ch);
  // A cancelled run ends with a done record, not an error. Fewer than 1802 tokens shows that it
  // stopped before the answer was complete.
  EXPECT_EQ(messages.back()["type"], "done");
  EXPECT_EQ(messages.back()["finish"], "cancel");
  EXPECT_LT(messages.back()["completionTokens"].get<uint32_t>(), 1802u);
}

}  // namespace
}  // namespace qm::local_ai
