/*
 * Writes a complete miniature speech model, with configuration, tokenizer and random weights, so
 * that tests can run the real loading and synthesis code in little time. The configuration and the
 * tensor shapes come from the same size constants and must keep agreeing, or the model will not
 * build. A single generator seeded from the options supplies the random weights in the order the
 * tensors are added, so equal options give equal files with the same standard library. The ending
 * option overrides a few decoder weights to force when speech stops.
 */
#include "local_tts/tiny_parler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "safetensors/safetensors.h"

namespace qm::local_tts::test {

namespace {
using Json = nlohmann::json;

// Sizes: T5 width 6 (so the projection to the decoder's 8 is needed), 2 layers each.
constexpr int64_t kT5 = 6, kT5Kv = 3, kT5Heads = 2, kT5Ff = 10, kT5Layers = 2, kBuckets = 8;
// Each query head has 8 / 2 = 4 values, and the two query heads share one key-value head.
constexpr int64_t kHidden = 8, kHeads = 2, kKvHeads = 1, kFfn = 12, kLayers = 2;
constexpr int64_t kVocab = kTinyCodebookSize + 2;  // codes, then the end (pad) and start tokens
// The tokenizer has 15 pieces, ids 0 to 14, so every token it gives has a row here with one to
// spare.
constexpr int64_t kPromptVocab = 16;
constexpr int64_t kLatent = 6, kCodeDim = 4;
// The codec's channels and strides: 8 -> (x2) 4 -> (x3) 2.
constexpr int64_t kC0 = 8;

// Collects named tensors and draws their values from one generator. Calls that draw depend on
// their order: adding or moving one changes the values of every random tensor after it for the
// same seed.
struct Maker {
  std::mt19937_64 rng;
  std::vector<safetensors::Named> tensors;

  // The distribution is made afresh in each call, so no leftover half of a normal pair is carried
  // from one tensor to the next; what carries over is the state of rng.
  std::vector<float> random(size_t n, float scale) {
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
  }
  void add(const std::string& name, std::vector<int64_t> shape, float scale = 0.4f) {
    // The element count has to be worked out before the shape is moved into the tensor list. {16,
    // 6} gives 96 values.
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    tensors.push_back({name, std::move(shape), random(n, scale)});
  }
  // Draws nothing from the generator, so changing a filled tensor leaves the random ones as they
  // are.
  void fill(const std::string& name, std::vector<int64_t> shape, float value) {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    tensors.push_back({name, std::move(shape), std::vector<float>(n, value)});
  }
  // A weight-normalised convolution kernel [out, in, k] with its bias.
  void conv(const std::string& base, int64_t d0, int64_t d1, int64_t k, bool g_v) {
    // The flag picks one of two naming schemes for the same pair: weight_v and weight_g, or
    // original1 for the direction and original0 for the gain. The numbers drawn are the same
    // either way.
    add(g_v ? base + ".weight_v" : base + ".parametrizations.weight.original1", {d0, d1, k});
    std::vector<float> g = random(static_cast<size_t>(d0), 0.3f);
    // The gains are at least 0.5 so that no output channel is scaled down to almost nothing. There
    // is one for each entry of the first dimension.
    for (float& x : g) x = 0.5f + std::abs(x);
    tensors.push_back({g_v ? base + ".weight_g" : base + ".parametrizations.weight.original0", {d0, 1, 1}, g});
    add(base + ".bias", {d0}, 0.1f);
  }
  void alpha(const std::string& name, int64_t channels) {
    std::vector<float> a = random(static_cast<size_t>(channels), 0.3f);
    // The snake activation divides by alpha, so the values are kept at 0.6 or more, away from zero
    // and all positive.
    for (float& x : a) x = 0.6f + std::abs(x);
    tensors.push_back({name, {1, channels, 1}, a});
  }
};
}  // namespace

// Builds the configuration for the weights below. The end token is also the padding token and has
// the first id after the codes; the start token is the one after it. Members of the options other
// than the sampling rate affect the weights alone.
std::string tiny_config_json(const TinyOptions& options) {
  Json config = {
      {"model_type", "parler_tts"},
      {"vocab_size", kPromptVocab},
      {"prompt_cross_attention", false},
      {"decoder_start_token_id", kTinyCodebookSize + 1},
      {"text_encoder",
       {{"model_type", "t5"},
        {"vocab_size", kPromptVocab},
        {"d_model", kT5},
        {"d_kv", kT5Kv},
        {"d_ff", kT5Ff},
        {"num_layers", kT5Layers},
        {"num_heads", kT5Heads},
        {"relative_attention_num_buckets", kBuckets},
        {"relative_attention_max_distance", 16},
        {"layer_norm_epsilon", 1e-6},
        {"feed_forward_proj", "gated-gelu"}}},
      {"decoder",
       {{"model_type", "parler_tts_decoder"},
        {"vocab_size", kVocab},
        {"hidden_size", kHidden},
        {"num_hidden_layers", kLayers},
        {"ffn_dim", kFfn},
        {"num_attention_heads", kHeads},
        {"num_key_value_heads", kKvHeads},
        {"num_cross_attention_key_value_heads", kKvHeads},
        {"activation_function", "gelu"},
        {"scale_embedding", false},
        {"num_codebooks", kTinyCodebooks},
        {"pad_token_id", kTinyCodebookSize},
        {"eos_token_id", kTinyCodebookSize},
        {"bos_token_id", kTinyCodebookSize + 1},
        {"rope_embeddings", false},
        {"codebook_weights", nullptr},
        {"cross_attention_implementation_strategy", nullptr}}},
      {"audio_encoder",
       {{"model_type", "dac_on_the_hub"},
        {"codebook_size", kTinyCodebookSize},
        {"latent_dim", kLatent},
        {"num_codebooks", 3},
        {"frame_rate", 86},
        {"sampling_rate", options.sampling_rate}}},
  };
  // The indented form prints a space after each colon, which a test relies on when it searches
  // this text for a member and replaces it.
  return config.dump(2);
}

// The scores are chosen so that the longest piece does not always win. Unigram takes the split
// with the highest sum: "▁sa" and "y" give -2.5 against -3.0 for "▁say", and "▁the" with "re"
// gives -2.0 against -4.0 for "▁there". "▁hi" stays whole, since its letters add up to far less.
std::string tiny_tokenizer_json() {
  // A T5-like Unigram vocabulary of 15 pieces: three specials, then pieces for "say hi there".
  const std::pair<const char*, double> pieces[] = {
      {"<pad>", 0.0}, {"</s>", 0.0},  {"<unk>", 0.0},  {"▁", -2.0},    {"▁say", -3.0},
      {"▁sa", -1.5},  {"y", -1.0},    {"▁hi", -2.5},   {"h", -5.0},     {"i", -5.0},
      {"▁there", -4.0}, {"▁the", -1.0}, {"re", -1.0},  {"s", -5.0},     {"a", -5.0}};
  // A piece's place in this array is its id, so the order above fixes "</s>" as 1 and "<unk>" as
  // 2, the numbers written out further down.
  Json vocab = Json::array();
  for (const auto& [piece, score] : pieces) vocab.push_back(Json::array({piece, score}));
  const Json metaspace = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "always"}, {"split", true}};
  // The template puts this token after the text, so even an empty text encodes to one token and
  // the text encoder has something to work on.
  const Json end_token = {{"id", "</s>"}, {"type_id", 0}};
  Json added = Json::array();
  for (int id = 0; id < 3; ++id) added.push_back({{"id", id}, {"content", pieces[id].first}, {"special", true}});
  Json j = {
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers", {{{"type", "WhitespaceSplit"}}, metaspace}}}},
      {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}, {"byte_fallback", false}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"SpecialToken", end_token}}}},
        {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {1}}, {"tokens", {"</s>"}}}}}}}},
      {"decoder", metaspace},
      {"added_tokens", added},
  };
  return j.dump();
}

void write_tiny_weights(const std::filesystem::path& file, const TinyOptions& options) {
  // The seed enters here and nowhere else. The tensors below must keep their order for a seed to
  // go on meaning the same model.
  Maker m{std::mt19937_64(options.seed), {}};
  // text encoder
  m.add("text_encoder.shared.weight", {kPromptVocab, kT5});
  m.add("text_encoder.encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight", {kBuckets, kT5Heads});
  for (int64_t i = 0; i < kT5Layers; ++i) {
    const std::string b = "text_encoder.encoder.block." + std::to_string(i) + ".";
    m.fill(b + "layer.0.layer_norm.weight", {kT5}, 1.0f);
    // Matrices are stored as [outputs, inputs], so the three projections have 3 * 2 = 6 rows and
    // the output projection below swaps the two sizes.
    for (const char* p : {"q", "k", "v"}) m.add(b + "layer.0.SelfAttention." + p + ".weight", {kT5Kv * kT5Heads, kT5});
    m.add(b + "layer.0.SelfAttention.o.weight", {kT5, kT5Kv * kT5Heads});
    m.fill(b + "layer.1.layer_norm.weight", {kT5}, 1.0f);
    m.add(b + "layer.1.DenseReluDense.wi_0.weight", {kT5Ff, kT5});
    m.add(b + "layer.1.DenseReluDense.wi_1.weight", {kT5Ff, kT5});
    m.add(b + "layer.1.DenseReluDense.wo.weight", {kT5, kT5Ff});
  }
  m.fill("text_encoder.encoder.final_layer_norm.weight", {kT5}, 1.0f);
  // Takes the text encoder's width of 6 to the decoder's 8. The prompt embedding below is already
  // 8 wide and needs no such step.
  m.add("enc_to_dec_proj.weight", {kHidden, kT5});
  m.add("enc_to_dec_proj.bias", {kHidden}, 0.1f);
  m.add("embed_prompts.weight", {kPromptVocab, kHidden});

  // decoder
  const std::string d = "decoder.model.decoder.";
  // Width of the keys and values: 8 / 2 * 1 = 4, half of the queries' 8, because one key-value
  // head serves both query heads.
  const int64_t kv = kHidden / kHeads * kKvHeads;
  for (uint32_t k = 0; k < kTinyCodebooks; ++k) {
    m.add(d + "embed_tokens." + std::to_string(k) + ".weight", {kVocab + 1, kHidden});
    // The whole head is drawn even when a row is overwritten afterwards. The generator therefore
    // moves on by the same amount for every ending, and the other random weights stay equal for a
    // given seed.
    std::vector<float> head = m.random(static_cast<size_t>(kVocab * kHidden), 0.4f);
    if (options.ending != Ending::random) {
      // With the last norm's weight at zero and its bias at one, the last hidden state is all ones,
      // so each logit is its row's sum.
      const float v = options.ending == Ending::never ? -10.0f : 10.0f;
      // Overwrites the end token's row. Its eight entries sum to -80 or 80, while the other rows
      // are sums of eight small random numbers, so the end is practically impossible or
      // practically certain at every step.
      for (int64_t c = 0; c < kHidden; ++c) head[static_cast<size_t>(kTinyCodebookSize * kHidden + c)] = v;
    }
    m.tensors.push_back({"decoder.lm_heads." + std::to_string(k) + ".weight", {kVocab, kHidden}, head});
  }
  for (int64_t l = 0; l < kLayers; ++l) {
    const std::string p = d + "layers." + std::to_string(l) + ".";
    for (const char* a : {"self_attn", "encoder_attn"}) {
      m.add(p + a + ".q_proj.weight", {kHidden, kHidden});
      m.add(p + a + ".k_proj.weight", {kv, kHidden});
      m.add(p + a + ".v_proj.weight", {kv, kHidden});
      m.add(p + a + ".out_proj.weight", {kHidden, kHidden});
    }
    for (const char* n : {"self_attn_layer_norm", "encoder_attn_layer_norm", "final_layer_norm"}) {
      m.fill(p + n + ".weight", {kHidden}, 1.0f);
      m.fill(p + n + ".bias", {kHidden}, 0.0f);
    }
    m.add(p + "fc1.weight", {kFfn, kHidden});
    m.add(p + "fc2.weight", {kHidden, kFfn});
  }
  // With a forced ending the hidden state no longer depends on the text or the step. The logits
  // are then the same throughout, and the sampler's seed is what makes two replies differ.
  m.fill(d + "layer_norm.weight", {kHidden}, options.ending == Ending::random ? 1.0f : 0.0f);
  m.fill(d + "layer_norm.bias", {kHidden}, options.ending == Ending::random ? 0.0f : 1.0f);

  // codec: three quantizers (the decoder uses two), then the upsampling decoder
  const std::string c = "audio_encoder.model.";
  // A configuration may list more quantizers than the decoder predicts, and the loader has to cope
  // with the one left over.
  for (int q = 0; q < 3; ++q) {
    const std::string b = c + "quantizer.quantizers." + std::to_string(q) + ".";
    m.add(b + "codebook.weight", {kTinyCodebookSize, kCodeDim}, 1.0f);
    m.conv(b + "out_proj", kLatent, kCodeDim, 1, options.weight_g_v);
  }
  const std::string dec = c + "decoder.model.";
  m.conv(dec + "0", kC0, kLatent, 7, options.weight_g_v);
  // Channels entering the current block, halved at the end of each pass: 8, then 4, then 2 for the
  // layers after the loop.
  int64_t ch = kC0;
  for (int i = 0; i < 2; ++i) {
    const std::string b = dec + std::to_string(i + 1) + ".block.";
    const int64_t out = ch / 2;
    m.alpha(b + "0.alpha", ch);
    // transposed kernel: [in, out, 2 * stride], the bias over the outputs
    m.add(options.weight_g_v ? b + "1.weight_v" : b + "1.parametrizations.weight.original1", {ch, out, 2 * options.strides[i]});
    // Written out instead of using conv() because the first dimension is the input here: the gains
    // follow the ch inputs, but the bias has one entry for each of the out outputs.
    std::vector<float> g = m.random(static_cast<size_t>(ch), 0.3f);
    for (float& x : g) x = 0.5f + std::abs(x);
    m.tensors.push_back(
        {options.weight_g_v ? b + "1.weight_g" : b + "1.parametrizations.weight.original0", {ch, 1, 1}, g});
    m.add(b + "1.bias", {out}, 0.1f);
    // Three residual units take the block positions 2 to 4, after the activation at 0 and the
    // transposed convolution at 1. They keep the channel count, as their input is added back to
    // their output.
    for (int u = 0; u < 3; ++u) {
      const std::string r = b + std::to_string(u + 2) + ".block.";
      m.alpha(r + "0.alpha", out);
      m.conv(r + "1", out, out, 7, options.weight_g_v);
      m.alpha(r + "2.alpha", out);
      m.conv(r + "3", out, out, 1, options.weight_g_v);
    }
    ch = out;
  }
  m.alpha(dec + "3.alpha", ch);
  // Brings the last two channels down to one, which makes the audio mono.
  m.conv(dec + "4", 1, ch, 7, options.weight_g_v);

  auto written = safetensors::write(file, m.tensors);
  // A failed assertion returns from this function alone and does not stop the caller, so the test
  // goes on with the failure recorded.
  ASSERT_TRUE(written.ok()) << written.message();
}

// The folder may exist already, and the two JSON files are then truncated and rewritten. Each
// stream is a temporary that closes at the end of its statement, so nothing is left in a buffer
// when this returns.
void write_tiny_parler(const std::filesystem::path& folder, const TinyOptions& options) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "config.json") << tiny_config_json(options);
  std::ofstream(folder / "tokenizer.json") << tiny_tokenizer_json();
  write_tiny_weights(folder / "model.safetensors", options);
}

}  // namespace qm::local_tts::test
