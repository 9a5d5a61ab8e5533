// Tiny random-weight models with the published tensor names and a tiny CLIP vocabulary, for the
// pipeline and network tests.
#pragma once

#include <ggml.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "safetensors/safetensors.h"

namespace qm::local_image::test_models {

namespace fs = std::filesystem;

// The tokenizer uses ids 0 to 57, so an embedding table of 64 rows has a row for every token it
// can produce.
constexpr int64_t kVocab = 64;
// Width of the time embedding after its two linear layers. Each residual block's time_emb_proj
// takes this many inputs, and the references in the tests use the same constant.
constexpr int64_t kTimeWidth = 64;

// Token ids: "a".."z" 0..25, "a</w>".."z</w>" 26..51, "!" 52, "!</w>" 53, the start and end texts
// 54 and 55, then the merges "ca" 56 and "cat</w>" 57.
inline std::string tokenizer_json() {
  std::string vocab;
  // Each letter gets two ids, one for inside a word and one for its end: "c" is 2 and "c</w>" is
  // 28.
  for (int i = 0; i < 26; ++i) {
    const char c = static_cast<char>('a' + i);
    vocab += "\"" + std::string(1, c) + "\":" + std::to_string(i) + ",";
    vocab += "\"" + std::string(1, c) + "</w>\":" + std::to_string(26 + i) + ",";
  }
  // Completes the list that the loop left with a trailing comma, so this piece has to come last
  // and end without one.
  vocab += R"("!":52,"!</w>":53,"<|startoftext|>":54,"<|endoftext|>":55,"ca":56,"cat</w>":57)";
  // The raw strings keep each doubled backslash as JSON needs it, so the parsed pattern has a
  // single one. With the two merges, "cat" starts as c, a, t</w>, becomes ca, t</w>, and ends as
  // the single id 57.
  return R"({"normalizer":{"type":"Sequence","normalizers":[{"type":"NFC"},)"
         R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "},{"type":"Lowercase"}]},)"
         R"("pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":)"
         R"("<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"},)"
         R"("behavior":"Removed","invert":true},{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":true,)"
         R"("use_regex":false}]},"model":{"type":"BPE","vocab":{)" +
         vocab +
         R"(},"merges":[["c","a"],["ca","t</w>"]],"continuing_subword_prefix":"","end_of_word_suffix":"</w>",)"
         R"("unk_token":"<|endoftext|>"},"post_processor":{"type":"RobertaProcessing","sep":["<|endoftext|>",55],)"
         R"("cls":["<|startoftext|>",54]},"decoder":{"type":"BPEDecoder","suffix":"</w>"},"added_tokens":[)"
         R"({"id":54,"content":"<|startoftext|>","special":true},{"id":55,"content":"<|endoftext|>","special":true}]})";
}

// Seeded random tensors with the published names.
class TensorSet {
 public:
  // The seed fixes every value in the set, provided that the tensors are added in the same order.
  TensorSet(uint32_t seed, safetensors::Dtype dtype) : gen_(seed), dtype_(dtype) {}

  // Appends a tensor with values drawn evenly from base - scale to base + scale. All tensors share
  // one generator, so inserting, removing or resizing one changes the values of those added after
  // it.
  void add(const std::string& name, std::vector<int64_t> shape, float scale = 0.1f, float base = 0.0f) {
    size_t n = 1;
    for (auto d : shape) n *= static_cast<size_t>(d);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> values(n);
    for (auto& v : values) {
      v = base + dist(gen_);
      // Rounds to half precision and back right away, so the values kept in memory equal those a
      // reader of the file gets. Without this a reference would compute with slightly different
      // weights from the network's.
      if (dtype_ == safetensors::Dtype::F16) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    }
    tensors_.push_back({name, std::move(shape), std::move(values), dtype_});
  }
  // Scales lie around 1 (0.9 to 1.1) and offsets around 0, so a normalisation layer passes its
  // signal on at roughly unit size.
  void norm(const std::string& name, int64_t c) {
    add(name + ".weight", {c}, 0.1f, 1.0f);
    add(name + ".bias", {c});
  }
  void linear(const std::string& name, int64_t in, int64_t out, bool bias = true) {
    // The output dimension comes first, as PyTorch stores it: the weight from input e to output o
    // is at o * in + e.
    add(name + ".weight", {out, in});
    if (bias) add(name + ".bias", {out});
  }
  void conv(const std::string& name, int64_t in, int64_t out, int64_t k) {
    // Stored as output channel, input channel, row, column, with a square kernel of side k.
    add(name + ".weight", {out, in, k, k});
    add(name + ".bias", {out});
  }
  // A failed ASSERT returns from this function only. The test is marked as failed, but the caller
  // carries on.
  void write(const fs::path& path) { ASSERT_TRUE(safetensors::write(path, tensors_).ok()); }
  // The values as the file holds them (rounded to half precision for a half-precision set).
  const std::vector<float>& values(const std::string& name) const {
    for (const auto& t : tensors_)
      if (t.name == name) return t.values;
    // A name that was never added throws, so a misspelled layer name fails the test instead of
    // reading wrong weights.
    throw std::out_of_range(name);
  }

 private:
  std::mt19937 gen_;
  safetensors::Dtype dtype_;
  std::vector<safetensors::Named> tensors_;
};

// `projection` > 0 adds the text projection of SDXL's second encoder.
inline void write_clip(const fs::path& path, int64_t width, uint32_t seed, int64_t projection = 0) {
  // Full precision here, so the values are stored as drawn. One encoder layer is enough to
  // exercise each kind of tensor.
  TensorSet t(seed, safetensors::Dtype::F32);
  // This draws from the generator first, so encoders with and without a projection differ in all
  // their weights even with the same seed.
  if (projection > 0) t.linear("text_projection", width, projection, false);
  t.add("text_model.embeddings.token_embedding.weight", {kVocab, width}, 1.0f);
  // One row for each of CLIP's 77 token positions.
  t.add("text_model.embeddings.position_embedding.weight", {77, width}, 0.5f);
  const std::string p = "text_model.encoder.layers.0.";
  t.norm(p + "layer_norm1", width);
  t.norm(p + "layer_norm2", width);
  for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) t.linear(p + "self_attn." + proj, width, width);
  // The feed-forward part widens to twice the width and then returns to it.
  t.linear(p + "mlp.fc1", width, 2 * width);
  t.linear(p + "mlp.fc2", 2 * width, width);
  t.norm("text_model.final_layer_norm", width);
  t.write(path);
}

// Adds the tensors of one residual block that turns `in` channels into `out`. The prefix p must
// end in a dot, since the names are appended to it directly.
inline void unet_resnet(TensorSet& t, const std::string& p, int64_t in, int64_t out) {
  t.norm(p + "norm1", in);
  t.conv(p + "conv1", in, out, 3);
  t.linear(p + "time_emb_proj", kTimeWidth, out);
  t.norm(p + "norm2", out);
  t.conv(p + "conv2", out, out, 3);
  // The shortcut exists only where the width changes; otherwise the input can be added to the
  // result as it is. The reference's resnet makes the same choice by comparing widths.
  if (in != out) t.conv(p + "conv_shortcut", in, out, 1);
}

// Adds one spatial transformer with a single block. `cross` is the width of the text context and
// `c` that of the picture's channels.
inline void unet_transformer(TensorSet& t, const std::string& p, int64_t c, int64_t cross, bool conv_projection) {
  t.norm(p + "norm", c);
  // The two forms differ in shape only: {c, c, 1, 1} against {c, c}. They hold the same number of
  // values in the same order.
  if (conv_projection) {
    t.conv(p + "proj_in", c, c, 1);
    t.conv(p + "proj_out", c, c, 1);
  } else {
    t.linear(p + "proj_in", c, c);
    t.linear(p + "proj_out", c, c);
  }
  const std::string b = p + "transformer_blocks.0.";
  for (const char* n : {"norm1", "norm2", "norm3"}) t.norm(b + n, c);
  for (const char* n : {"to_q", "to_k", "to_v"}) t.linear(b + "attn1." + n, c, c, false);
  t.linear(b + "attn1.to_out.0", c, c);
  t.linear(b + "attn2.to_q", c, c, false);
  // Keys and values come from the context, so they map from its width to c, while the queries
  // above come from the picture.
  t.linear(b + "attn2.to_k", cross, c, false);
  t.linear(b + "attn2.to_v", cross, c, false);
  t.linear(b + "attn2.to_out.0", c, c);
  // The output is twice the inner width of 2 * c because it holds values and gates side by side.
  // Multiplying them leaves 2 * c, which is what the next layer takes.
  t.linear(b + "ff.net.0.proj", c, 4 * c);
  t.linear(b + "ff.net.2", 2 * c, c);
}

// One halving: down block 0 (32 channels, no attention), down block 1 (`wide` channels, attention),
// the middle block, up block 0 (`wide`, attention, doubling) and up block 1 (32). SDXL's attention has
// one head per 64 channels: 64 gives one head, 128 two.
inline TensorSet tiny_unet(int64_t cross, bool sd15_style, bool last_layer = true, int64_t wide = 64) {
  TensorSet t(31, safetensors::Dtype::F16);
  t.conv("conv_in", 4, 32, 3);
  // The timestep's features are 32 wide, the same as the first block's channels.
  t.linear("time_embedding.linear_1", 32, kTimeWidth);
  t.linear("time_embedding.linear_2", kTimeWidth, kTimeWidth);
  unet_resnet(t, "down_blocks.0.resnets.0.", 32, 32);
  t.conv("down_blocks.0.downsamplers.0.conv", 32, 32, 3);
  unet_resnet(t, "down_blocks.1.resnets.0.", 32, wide);
  unet_transformer(t, "down_blocks.1.attentions.0.", wide, cross, sd15_style);
  unet_resnet(t, "mid_block.resnets.0.", wide, wide);
  unet_transformer(t, "mid_block.attentions.0.", wide, cross, sd15_style);
  unet_resnet(t, "mid_block.resnets.1.", wide, wide);
  // The up blocks take the previous output joined with a skip. Here that is `wide` from the middle
  // block plus `wide` from down block 1.
  unet_resnet(t, "up_blocks.0.resnets.0.", 2 * wide, wide);
  unet_transformer(t, "up_blocks.0.attentions.0.", wide, cross, sd15_style);
  // The skip joined here is the downsampler's output, which has 32 channels.
  unet_resnet(t, "up_blocks.0.resnets.1.", wide + 32, wide);
  unet_transformer(t, "up_blocks.0.attentions.1.", wide, cross, sd15_style);
  t.conv("up_blocks.0.upsamplers.0.conv", wide, wide, 3);
  // After the doubling, the next skip is the output of down block 0's residual block, again 32
  // channels.
  unet_resnet(t, "up_blocks.1.resnets.0.", wide + 32, 32);
  // The last skip is conv_in's output: 32 + 32 = 64. Passing false gives a file that lacks this
  // block.
  if (last_layer) unet_resnet(t, "up_blocks.1.resnets.1.", 64, 32);
  t.norm("conv_norm_out", 32);
  t.conv("conv_out", 32, 4, 3);
  return t;
}

inline void write_unet(const fs::path& path, int64_t cross, bool sd15_style, bool last_layer = true) {
  tiny_unet(cross, sd15_style, last_layer).write(path);
}

// One residual block of the decoder. It has no time projection, and no shortcut because the width
// stays the same.
inline void vae_resnet(TensorSet& t, const std::string& p, int64_t c) {
  t.norm(p + "norm1", c);
  t.conv(p + "conv1", c, c, 3);
  t.norm(p + "norm2", c);
  t.conv(p + "conv2", c, c, 3);
}

// Four blocks of 32 channels with one layer each; three doublings take 64 to 512.
inline TensorSet tiny_vae(bool old_attention_names, int doublings = 3) {
  TensorSet t(41, safetensors::Dtype::F32);
  t.conv("post_quant_conv", 4, 4, 1);
  t.conv("quant_conv", 8, 8, 1);  // the encoder's side, never read by decoding
  t.conv("decoder.conv_in", 4, 32, 3);
  vae_resnet(t, "decoder.mid_block.resnets.0.", 32);
  const std::string a = "decoder.mid_block.attentions.0.";
  t.norm(a + "group_norm", 32);
  // The same four square layers under either of two name sets, in the same order and shape, so
  // both variants get identical values.
  if (old_attention_names) {
    for (const char* n : {"query", "key", "value", "proj_attn"}) t.linear(a + n, 32, 32);
  } else {
    for (const char* n : {"to_q", "to_k", "to_v", "to_out.0"}) t.linear(a + n, 32, 32);
  }
  vae_resnet(t, "decoder.mid_block.resnets.1.", 32);
  for (int i = 0; i < 4; ++i) {
    const std::string p = "decoder.up_blocks." + std::to_string(i) + ".";
    vae_resnet(t, p + "resnets.0.", 32);
    // Only the first `doublings` blocks enlarge the picture, so with three the last block keeps
    // its size.
    if (i < doublings) t.conv(p + "upsamplers.0.conv", 32, 32, 3);
  }
  t.norm("decoder.conv_norm_out", 32);
  t.conv("decoder.conv_out", 32, 3, 3);
  return t;
}

inline void write_vae(const fs::path& path, bool old_attention_names, int doublings = 3) {
  tiny_vae(old_attention_names, doublings).write(path);
}

constexpr int64_t kClipWidth = 128;
// The two encoders' outputs are joined per token for SDXL, so its UNet has a context width of 128
// + 192 = 320.
constexpr int64_t kClip2Width = 192;

// A complete model folder: the SDXL-Turbo layout unless `sd15`.
inline void write_model(const fs::path& dir, bool sd15) {
  fs::create_directories(dir);
  {
    // The inner scope closes the stream, so the tokenizer is fully written before the function
    // goes on.
    std::ofstream out(dir / "tokenizer.json");
    out << tokenizer_json();
  }
  write_clip(dir / "clip.safetensors", kClipWidth, 21);
  if (sd15) {
    write_unet(dir / "unet.safetensors", kClipWidth, sd15);
  } else {
    // SDXL: the second encoder's projection feeds the UNet's added embedding with the six size features.
    constexpr int64_t kProjection = 16;
    write_clip(dir / "clip2.safetensors", kClip2Width, 22, kProjection);
    TensorSet unet = tiny_unet(kClipWidth + kClip2Width, false);
    // The input is 16 projected text values plus six features of 256 each, 1552 in all.
    unet.linear("add_embedding.linear_1", kProjection + 6 * 256, kTimeWidth);
    unet.linear("add_embedding.linear_2", kTimeWidth, kTimeWidth);
    unet.write(dir / "unet.safetensors");
  }
  // The sd15 folder gets the old attention names and the other folder the new ones, so a model in
  // either layout exercises a different name set.
  write_vae(dir / "vae.safetensors", sd15);
}

}  // namespace qm::local_image::test_models
