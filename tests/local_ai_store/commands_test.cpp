// The model rows through the dispatcher as the page calls them: hardware, model info, listing,
// delete and the decision model's presence check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lib/dispatcher.h"
#include "lib/states.h"
#include "local_ai/manager/state.h"
#include "local_ai_hardware/gguf_files.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace qm::local_ai {
namespace {

namespace fs = std::filesystem;
using shell::testing::Harness;

// Runs model commands through a real app instance, from the page's call to the reply body or error
// text. SetUp points XDG_DATA_HOME at a temporary folder before it builds the app, so the commands
// work on files the tests place there. Tests create those files with file(), then call invoke(),
// which waits for the reply before handing it back. TearDown drops the app first and restores the
// environment afterwards, so the app never outlives the folder setting it was built with.
class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    // file() opens a stream and does not create folders, so the store must exist first.
    fs::create_directories(store());
    shell::Builder b;
    lib::manage_engine_states(b);
    b.invoke_handler(lib::dispatch);
    h_ = shell::testing::build(std::move(b));
  }
  void TearDown() override {
    h_ = {};
    if (saved_) ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  fs::path store() const { return data_.path() / "com.quillmoor.quillmoor" / "local-models"; }
  // The temporary stream closes at the end of the statement, so the bytes are on disk before a
  // command looks for them.
  void file(const std::string& name, size_t bytes = 1) { std::ofstream(store() / name) << std::string(bytes, 'x'); }
  shell::headless::CallPtr invoke(std::string_view name, std::string args = "{}") {
    auto c = h_.page().invoke(name, std::move(args));
    // A timeout is recorded without stopping the test, so callers still check ok() before they
    // read the body.
    EXPECT_TRUE(h_.wait(c)) << name;
    return c;
  }

  test::TempDir data_{"qm-model-commands"};
  std::optional<std::string> saved_;
  Harness h_;
};

TEST_F(ModelCommands, Hardware) {
  auto c = invoke("local_ai_hardware");
  ASSERT_TRUE(c->ok()) << c->body;
  const auto j = c->json();
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["backend"], "cpu");
  EXPECT_GT(j["totalMemory"].get<uint64_t>(), 0u);
  ASSERT_TRUE(j["devices"].is_array());
  bool cpu = false;
  // Other devices may be listed beside the CPU, in whatever order; one CPU entry is enough.
  for (const auto& d : j["devices"]) cpu = cpu || d["kind"] == "cpu";
  EXPECT_TRUE(cpu);
}

TEST_F(ModelCommands, ModelInfo) {
  test::GgufBuilder b;
  test::add_llama_header(b, {.layers = 2, .embd = 64, .heads = 4, .kv_heads = 4, .ff = 128, .ctx = 2048, .vocab = 32});
  b.write(store() / "m.gguf");
  auto c = invoke("local_ai_model_info", R"({"file":"m.gguf"})");
  ASSERT_TRUE(c->ok()) << c->body;
  const auto j = c->json();
  EXPECT_EQ(j["file"], "m.gguf");
  EXPECT_EQ(j["nLayers"], 2);
  EXPECT_EQ(j["nCtxTrain"], 2048);
  // Each head is 64 / 4 = 16 wide, so this is 4 x 2 x 64 = 512 bytes per token.
  EXPECT_EQ(j["kvBytesPerToken"], 4 * 2 * (2 * 16 + 2 * 16));
  EXPECT_EQ(j["plan"]["accelerator"], nullptr);

  EXPECT_EQ(invoke("local_ai_model_info", R"({"file":"../m.gguf"})")->error(), "invalid model file name: ../m.gguf");
  EXPECT_EQ(invoke("local_ai_model_info", R"({"file":"no.gguf"})")->error(), "model file not installed: no.gguf");
  file("junk.gguf", 10);
  // The name is valid and the file exists, so only the header check can refuse it.
  EXPECT_EQ(invoke("local_ai_model_info", R"({"file":"junk.gguf"})")->error(), "could not read GGUF header: junk.gguf");
}

TEST_F(ModelCommands, ListModels) {
  file("b.gguf", 2);
  file("a.gguf", 1);
  file("notes.txt");
  file("tavik-x-q4.gguf", 3);
  auto c = invoke("local_ai_list_models");
  ASSERT_TRUE(c->ok()) << c->body;
  EXPECT_EQ(c->body, R"([{"file":"a.gguf","sizeBytes":1},{"file":"b.gguf","sizeBytes":2},)"
                     R"({"file":"tavik-x-q4.gguf","sizeBytes":3}])");
  // The head file completes the pair, and the listing then drops tavik-x-q4.gguf, which it showed
  // while the head was missing.
  file("tavik-x-head.safetensors");
  EXPECT_EQ(invoke("local_ai_list_models")->body, R"([{"file":"a.gguf","sizeBytes":1},{"file":"b.gguf","sizeBytes":2}])");
}

TEST_F(ModelCommands, TavikReady) {
  // Names go into the JSON unescaped, so they must hold no quotes or backslashes.
  const auto ready = [&](const char* model, const char* head) {
    auto c = invoke("local_ai_tavik_ready",
                    std::string(R"({"modelFile":")") + model + R"(","headFile":")" + head + R"("})");
    EXPECT_TRUE(c->ok()) << c->body;
    return c->body;
  };
  file("tavik-x-q4.gguf");
  EXPECT_EQ(ready("tavik-x-q4.gguf", "tavik-x-head.safetensors"), "false");
  file("tavik-x-head.safetensors");
  EXPECT_EQ(ready("tavik-x-q4.gguf", "tavik-x-head.safetensors"), "true");
  // Unlike the other commands, a bad name here answers false instead of an error.
  EXPECT_EQ(ready("../tavik-x-q4.gguf", "tavik-x-head.safetensors"), "false");
  EXPECT_EQ(ready("tavik-x-q4.gguf", "tavik-x-head"), "false");
}

TEST_F(ModelCommands, DeleteModel) {
  test::TinyGgufOptions o;
  o.n_layer = 1;
  o.n_embd = 32;
  o.n_head = 2;
  o.n_head_kv = 2;
  o.n_ff = 64;
  test::write_tiny_gguf(store() / "tiny.gguf", o);
  file("tiny.gguf.part");
  file("tiny.gguf.part.validator");
  auto* state = h_.app->state<LocalAiState>();
  {
    // The inner block releases this lock before the delete command runs, since unloading needs the
    // same engine.
    auto engine = state->engine->lock();
    ASSERT_TRUE(engine.ok());
    ASSERT_TRUE(ensure_loaded(**engine, "tiny.gguf", store() / "tiny.gguf", 256, state->engine).ok());
  }
  auto c = invoke("local_ai_delete_model", R"({"file":"tiny.gguf"})");
  ASSERT_TRUE(c->ok()) << c->body;
  EXPECT_EQ(c->body, "null");
  EXPECT_FALSE((*state->engine->lock())->loaded_key.has_value());
  // An empty folder shows that the model and both leftovers went.
  EXPECT_TRUE(fs::is_empty(store()));
  EXPECT_EQ(invoke("local_ai_delete_model", R"({"file":"C:tiny.gguf"})")->error(),
            "invalid model file name: C:tiny.gguf");
  // With no file key the call fails on its arguments, so the error differs from the one for a bad
  // name.
  EXPECT_EQ(invoke("local_ai_delete_model", "{}")->error(),
            "invalid args `file` for command `local_ai_delete_model`: command local_ai_delete_model missing required key file");
}

}  // namespace
}  // namespace qm::local_ai
