/*
 * Writes a small GGUF projector: metadata first, then a list of tensor plans that is walked twice,
 * once to size a ggml context and once to create and fill the tensors. One seeded generator
 * supplies the random values, so the order of the list decides the contents of the file. The ggml
 * context has to stay alive until the file is written, because the GGUF context refers to tensor
 * data held there.
 */
#include "local_ocr/tiny_mmproj.h"

#include <ggml.h>
#include <gguf.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::test {

namespace {

constexpr uint32_t kImageSize = 28;
constexpr uint32_t kPatch = 14;

}  // namespace

void write_tiny_mmproj(const std::filesystem::path& path, const TinyMmprojOptions& o) {
  // Positions are counted per patch: 28 / 14 = 2 along a side, so 2 * 2 = 4.
  const uint32_t n_pos = (kImageSize / kPatch) * (kImageSize / kPatch);
  const uint32_t d = o.vision_embd;
  const uint32_t hidden = o.text_embd;

  std::unique_ptr<gguf_context, decltype(&gguf_free)> g(gguf_init_empty(), gguf_free);
  gguf_context* ctx = g.get();
  gguf_set_val_str(ctx, "general.architecture", "clip");
  gguf_set_val_str(ctx, "general.name", "tiny-test-projector");
  gguf_set_val_bool(ctx, "clip.has_vision_encoder", o.vision);
  gguf_set_val_bool(ctx, "clip.has_audio_encoder", false);
  gguf_set_val_str(ctx, "clip.projector_type", "mlp");
  gguf_set_val_u32(ctx, "clip.vision.embedding_length", d);
  gguf_set_val_u32(ctx, "clip.vision.feed_forward_length", o.vision_ff);
  gguf_set_val_u32(ctx, "clip.vision.block_count", o.vision_layers);
  gguf_set_val_u32(ctx, "clip.vision.projection_dim", hidden);
  gguf_set_val_u32(ctx, "clip.vision.attention.head_count", o.vision_heads);
  gguf_set_val_f32(ctx, "clip.vision.attention.layer_norm_epsilon", 1e-6f);
  gguf_set_val_u32(ctx, "clip.vision.image_size", kImageSize);
  gguf_set_val_u32(ctx, "clip.vision.patch_size", kPatch);
  gguf_set_val_bool(ctx, "clip.use_gelu", true);
  const float mean[3] = {0.5f, 0.5f, 0.5f};
  gguf_set_arr_data(ctx, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, mean, 3);
  gguf_set_arr_data(ctx, "clip.vision.image_std", GGUF_TYPE_FLOAT32, mean, 3);

  // Dimensions are in ggml order, the fastest-varying first, so a matrix reads {input width,
  // output width}.
  struct TensorPlan {
    std::string name;
    std::vector<int64_t> ne;
    bool ones = false;  // layer-norm weights
  };
  std::vector<TensorPlan> specs;
  specs.push_back({"v.patch_embd.weight", {kPatch, kPatch, 3, d}});
  specs.push_back({"v.position_embd.weight", {d, n_pos}});
  for (uint32_t il = 0; il < o.vision_layers; ++il) {
    const std::string b = "v.blk." + std::to_string(il) + ".";
    for (const char* w : {"attn_q", "attn_k", "attn_v", "attn_out"}) specs.push_back({b + w + ".weight", {d, d}});
    specs.push_back({b + "ln1.weight", {d}, true});
    specs.push_back({b + "ln1.bias", {d}});
    specs.push_back({b + "ln2.weight", {d}, true});
    specs.push_back({b + "ln2.bias", {d}});
    specs.push_back({b + "ffn_up.weight", {d, o.vision_ff}});
    specs.push_back({b + "ffn_down.weight", {o.vision_ff, d}});
  }
  specs.push_back({"mm.0.weight", {d, hidden}});
  specs.push_back({"mm.0.bias", {hidden}});
  specs.push_back({"mm.2.weight", {hidden, hidden}});
  specs.push_back({"mm.2.bias", {hidden}});

  size_t bytes = 0;
  for (const auto& s : specs) {
    size_t n = 1;
    for (auto e : s.ne) n *= static_cast<size_t>(e);
    // The 64 extra bytes per tensor leave room for alignment padding. With a vision width of 32, a
    // norm weight counts 32 * 4 + 64 = 192 bytes.
    bytes += n * sizeof(float) + 64;
  }
  // The final false is no_alloc: ggml must allocate the values inside this context, since the fill
  // loop writes through t->data.
  ggml_init_params params{ggml_tensor_overhead() * (specs.size() + 1) + bytes, nullptr, false};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> data(ggml_init(params), ggml_free);
  if (!data) throw std::runtime_error("tiny mmproj: ggml_init failed");
  std::mt19937 rng(o.seed);
  std::normal_distribution<float> normal(0.0f, 0.2f);
  for (const auto& s : specs) {
    ggml_tensor* t = nullptr;
    switch (s.ne.size()) {
      // Plans have one, two or four dimensions. The default branch reads four entries, so a
      // three-dimensional plan would need its own case.
      case 1: t = ggml_new_tensor_1d(data.get(), GGML_TYPE_F32, s.ne[0]); break;
      case 2: t = ggml_new_tensor_2d(data.get(), GGML_TYPE_F32, s.ne[0], s.ne[1]); break;
      default: t = ggml_new_tensor_4d(data.get(), GGML_TYPE_F32, s.ne[0], s.ne[1], s.ne[2], s.ne[3]); break;
    }
    ggml_set_name(t, s.name.c_str());
    auto* values = static_cast<float*>(t->data);
    // Weights marked as ones draw nothing from the generator; layer-norm biases are random like
    // the rest.
    for (int64_t i = 0; i < ggml_nelements(t); ++i) values[i] = s.ones ? 1.0f : normal(rng);
    gguf_add_tensor(ctx, t);
  }
  // The false is only_meta, so tensor data is written along with the metadata.
  if (!gguf_write_to_file(ctx, path.c_str(), false)) throw std::runtime_error("tiny mmproj: cannot write " + path.string());
}

}  // namespace qm::test
