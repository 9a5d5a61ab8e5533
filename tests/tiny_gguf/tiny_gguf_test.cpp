// The fixture builder must produce models that llama.cpp loads, tokenizes and decodes.
#include <gtest/gtest.h>
#include <llama.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ggml_kit/backends.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace {

namespace fs = std::filesystem;

using qm::test::TempDir;

class TinyGguf : public ::testing::TestWithParam<qm::test::TinyWeightType> {
 protected:
  // Runs once before the first parameter, not for each weight type. The silent log callback goes
  // in first so that loading the backends is quiet too.
  static void SetUpTestSuite() {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    ASSERT_TRUE(qm::nn::load_backends());
    llama_backend_init();
  }
};

TEST_P(TinyGguf, LoadsTokenizesAndGenerates) {
  TempDir dir;
  qm::test::TinyGgufOptions o;
  o.weights = GetParam();
  o.special_tokens = {"<|im_start|>", "<|im_end|>"};
  o.words = {"hello", "world"};
  o.chat_template = "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}";
  auto info = qm::test::write_tiny_gguf(dir / "m.gguf", o);
  ASSERT_GT(info.n_vocab, 256u);

  auto mp = llama_model_default_params();
  llama_model* model = llama_model_load_from_file(info.path.c_str(), mp);
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model);
  EXPECT_EQ(llama_vocab_n_tokens(vocab), static_cast<int32_t>(info.n_vocab));

  // The call returns the length of the value, or a negative number when the key is missing, so a
  // result above 0 means the template was written into the file.
  char tmpl_out[256];
  EXPECT_GT(llama_model_meta_val_str(model, "tokenizer.chat_template", tmpl_out, sizeof tmpl_out), 0);

  // " hello world" tokenizes into the two word pieces; special tokens parse as one token each.
  const std::string text = "<|im_start|>hello world";
  std::vector<llama_token> tokens(64);
  // The two flags add the start token and parse special tokens out of the text. That is why <s>
  // comes first although the text doesn't hold it. A buffer that is too small would give a
  // negative count.
  int n = llama_tokenize(vocab, text.c_str(), static_cast<int32_t>(text.size()), tokens.data(), 64, true, true);
  ASSERT_GT(n, 0);
  tokens.resize(static_cast<size_t>(n));
  EXPECT_EQ(tokens[0], 1);  // <s>
  EXPECT_EQ(tokens[1], info.token_ids.at("<|im_start|>"));
  // The three bytes are U+2581, the mark that SentencePiece vocabularies use for a space. The hex
  // escape ends at "w"; a word starting with a to f would be read as part of it.
  EXPECT_EQ(tokens.back(), info.token_ids.at("\xE2\x96\x81world"));

  auto cp = llama_context_default_params();
  // Room for the longest prompt the 64-token buffer can hold plus the 8 generated tokens. The
  // batch size of 64 lets such a prompt go through in one decode.
  cp.n_ctx = 128;
  cp.n_batch = 64;
  // Tests run side by side: a few threads each keep the machine from being oversubscribed.
  cp.n_threads = 2;
  cp.n_threads_batch = 2;
  llama_context* ctx = llama_init_from_model(model, cp);
  ASSERT_NE(ctx, nullptr);
  auto sp = llama_sampler_chain_default_params();
  llama_sampler* smpl = llama_sampler_chain_init(sp);
  // The chain takes ownership of the greedy sampler, so freeing the chain below frees both.
  llama_sampler_chain_add(smpl, llama_sampler_init_greedy());

  // The batch points into the token vector and copies nothing, so the vector must stay alive and
  // unchanged until the decode.
  llama_batch batch = llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()));
  int generated = 0;
  for (; generated < 8; ++generated) {
    ASSERT_EQ(llama_decode(ctx, batch), 0);
    // The batch made at the end of a pass keeps the address of this variable for the decode in the
    // next pass. Static storage keeps it valid in between; a plain local would be gone by then.
    static llama_token next;
    // Index -1 takes the logits of the last token in the batch, which is the one that predicts
    // what follows.
    next = llama_sampler_sample(smpl, ctx, -1);
    ASSERT_GE(next, 0);
    ASSERT_LT(next, static_cast<llama_token>(info.n_vocab));
    batch = llama_batch_get_one(&next, 1);
  }
  EXPECT_EQ(generated, 8);

  llama_sampler_free(smpl);
  // The context uses the model, so it is freed before it.
  llama_free(ctx);
  llama_model_free(model);
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, TinyGguf,
                         ::testing::Values(qm::test::TinyWeightType::f32, qm::test::TinyWeightType::f16,
                                           qm::test::TinyWeightType::q8_0));

TEST(TinyGgufBuilder, SameSeedSameBytes) {
  TempDir dir;
  qm::test::TinyGgufOptions o;
  // The options are the same object for both files, so a difference in the bytes could come just
  // from the builder itself, such as unseeded randomness or a time stamp.
  auto a = qm::test::write_tiny_gguf(dir / "a.gguf", o);
  auto b = qm::test::write_tiny_gguf(dir / "b.gguf", o);
  ASSERT_EQ(a.file_size, b.file_size);
  std::ifstream fa(a.path, std::ios::binary), fb(b.path, std::ios::binary);
  std::string sa((std::istreambuf_iterator<char>(fa)), {}), sb((std::istreambuf_iterator<char>(fb)), {});
  EXPECT_EQ(sa, sb);
}

}  // namespace
