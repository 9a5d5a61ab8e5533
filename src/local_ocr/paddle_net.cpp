/*
 * Turns a model's configuration and weights into a vision encoder, a projector and a text decoder,
 * and runs them as ggml graphs. The parsed sizes decide which tensor shapes the build accepts; a
 * built network then turns a picture into one embedding row per merged patch, and those rows
 * replace the image tokens of a prompt during generation. The picture must be encoded first, and
 * its merged grid must match the one given to generation. Generation runs the whole prompt once,
 * then one token at a time, with key/value caches that live only for that call. The free functions
 * between hold the layout and position arithmetic both stages rely on.
 */
#include "local_ocr/paddle_net.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ggml.h"
#include "ggml_kit/ggml_kit.h"
#include "records/records.h"

namespace qm::local_ocr::paddle {

using nlohmann::json;

namespace {

// The patch embedding's shape and the picture checks are built on these two constants, so
// parse_net_dims refuses a configuration that names other values.
constexpr int64_t kPatch = 14;
constexpr int64_t kChannels = 3;
constexpr float kVisionRopeBase = 10000.0f;
// The projector's norm uses this fixed value and not the encoder's configurable `layer_norm_eps`.
constexpr float kProjectorEps = 1e-5f;
// Only read by context extension, which these models do not use.
constexpr int kRopeContext = 32768;

// A size of the network: an integer from 1 to 2^24, its fault naming the member
// ("`hidden_size`: invalid type: floating point `1e30`, expected an integer from 1 to 16777216").
Result<int64_t> positive(const json& object, const char* key, std::optional<int64_t> fallback = std::nullopt) {
  const auto it = object.find(key);
  // An explicit null counts as absent. The fallback is returned without the range check, so a
  // computed fallback needs its own test, as `head_dim` gets in parse_net_dims.
  if (it == object.end() || it->is_null()) {
    if (fallback) return *fallback;
    return fail(std::string("missing `") + key + "`");
  }
  auto read = rec::read_integer_in(rec::In(*it, rec::Source::buffered), 1, int64_t{1} << 24);
  if (!read) return fail(std::string("`") + key + "`: " + read.message());
  return read;
}

// A float setting, `fallback` when absent: a number beyond the float range is refused rather than
// becoming infinity, as is a setting that is no number.
Result<float> number_or(const json& object, const char* key, float fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  auto read = rec::read<float>(*it, rec::Source::buffered);
  if (!read) return fail(std::string("`") + key + "`: " + read.message());
  return read;
}

// Builds a tensor's full name: prefix "model.layers.", layer 3 and rest "mlp.up_proj.weight" give
// "model.layers.3.mlp.up_proj.weight".
std::string name(const std::string& prefix, int64_t layer, const char* rest) {
  return prefix + std::to_string(layer) + "." + rest;
}

// Attention without the score matrix in memory (a full picture has some ten thousand patches).
// q [head_dim * heads, n_q], k and v [head_dim * kv_heads, n_k]; consecutive query heads share a
// key/value head. `mask` (16-bit, [n_k, n_q]) holds 0 where a query may see a key and -inf elsewhere.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t head_dim,
                       int64_t heads, int64_t kv_heads, ggml_tensor* mask) {
  const int64_t n_q = q->ne[1];
  const int64_t n_k = k->ne[1];
  // Splits each row into heads and swaps the axes: [head_dim * count, n] becomes [head_dim, n,
  // count], the order ggml's flash attention expects for all three inputs.
  const auto heads_first = [&](ggml_tensor* t, int64_t count, int64_t n) {
    return ggml_permute(ctx, ggml_reshape_3d(ctx, t, head_dim, count, n), 0, 2, 1, 3);
  };
  // The scores are scaled by 1 / sqrt(head_dim); the two zeros after it switch off the position
  // bias and the score clamp.
  ggml_tensor* out = ggml_flash_attn_ext(ctx, heads_first(q, heads, n_q), heads_first(k, kv_heads, n_k),
                                         heads_first(v, kv_heads, n_k), mask,
                                         1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f, 0.0f);
  // ggml gives the result with the heads already next to head_dim, so a plain reshape joins them
  // again without a permute.
  return ggml_reshape_2d(ctx, out, head_dim * heads, n_q);
}

}  // namespace

// Checks everything the graphs depend on before a weight is touched, so that a bad configuration
// gives a message here instead of an assertion inside ggml.
Result<NetDims> parse_net_dims(std::string_view config_text) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next line turns
  // into an ordinary failure.
  const json config = json::parse(config_text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return fail("not a JSON object");
  const auto text_it = config.find("text_config");
  // The decoder's settings may be nested or lie at the top level. A "text_config" without a
  // "hidden_size" is passed over, and then all text settings come from the top level.
  const json& text = text_it != config.end() && text_it->is_object() && text_it->contains("hidden_size") ? *text_it
                                                                                                           : config;
  const auto vision_it = config.find("vision_config");
  if (vision_it == config.end() || !vision_it->is_object()) return fail("missing `vision_config`");
  const json& vision = *vision_it;

  NetDims d;
  TextDims& t = d.text;
  QM_TRY(t.hidden, positive(text, "hidden_size"));
  QM_TRY(t.intermediate, positive(text, "intermediate_size"));
  QM_TRY(t.heads, positive(text, "num_attention_heads"));
  QM_TRY(t.kv_heads, positive(text, "num_key_value_heads", t.heads));
  QM_TRY(t.layers, positive(text, "num_hidden_layers"));
  QM_TRY(t.vocab, positive(text, "vocab_size"));
  // Without a "head_dim" the width is split evenly: 1024 over 16 heads gives 64. Fewer units than
  // heads would give 0, which the next line catches.
  QM_TRY(t.head_dim, positive(text, "head_dim", t.hidden / t.heads));
  if (t.head_dim < 1) return fail("`hidden_size` is smaller than `num_attention_heads`");
  QM_TRY(t.eps, number_or(text, "rms_norm_eps", 1e-5f));
  // Newer configurations keep the rotary settings under "rope_parameters".
  const auto params = text.find("rope_parameters");
  const bool has_params = params != text.end() && params->is_object();
  QM_TRY(const float nested_theta, has_params ? number_or(*params, "rope_theta", 500000.0f) : Result<float>(500000.0f));
  // A "rope_theta" beside the other text settings wins over the one in "rope_parameters", and
  // 500000 applies when neither is there.
  QM_TRY(t.rope_theta, number_or(text, "rope_theta", nested_theta));
  const auto tie = text.find("tie_word_embeddings");
  t.tied_output = tie != text.end() && tie->is_boolean() && tie->get<bool>();
  // Attention shares each key/value head among the same number of query heads: 16 and 4 give four
  // query heads to each, while 16 and 3 cannot be divided.
  if (t.heads % t.kv_heads != 0) return fail("`num_attention_heads` is not a multiple of `num_key_value_heads`");
  // Rotary encoding turns values in pairs, so a head needs an even width.
  if (t.head_dim % 2 != 0) return fail("`head_dim` is odd");
  // Without an "mrope_section", all the pairs follow the first position plane and the other planes
  // have no effect.
  t.sections = {static_cast<int>(t.head_dim / 2), 0, 0, 0};
  auto scaling = text.find("rope_scaling");
  // A "rope_scaling" that lacks the section list does not hide one kept in "rope_parameters".
  if ((scaling == text.end() || !scaling->is_object() || !scaling->contains("mrope_section")) && has_params)
    scaling = params;
  if (scaling != text.end() && scaling->is_object() && scaling->contains("mrope_section")) {
    const json& s = (*scaling)["mrope_section"];
    if (!s.is_array() || s.size() > 4) return fail("`mrope_section` is not a list of up to four sizes");
    // The default is cleared first, so a list shorter than four leaves its remaining sections at
    // 0.
    t.sections = {0, 0, 0, 0};
    int64_t sum = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      auto size = rec::read_integer_in(rec::In(s[i], rec::Source::buffered), 0, t.head_dim);
      if (!size) return fail("`mrope_section` holds a size out of range: " + size.message());
      t.sections[i] = static_cast<int>(*size);
      sum += t.sections[i];
    }
    // Sections count pairs, not values: for a head_dim of 128, [16, 24, 24] adds up to 64 and
    // passes.
    if (sum != t.head_dim / 2) return fail("`mrope_section` does not add up to half of `head_dim`");
  }

  VisionDims& v = d.vision;
  QM_TRY(v.hidden, positive(vision, "hidden_size"));
  QM_TRY(v.intermediate, positive(vision, "intermediate_size"));
  QM_TRY(v.heads, positive(vision, "num_attention_heads"));
  QM_TRY(v.layers, positive(vision, "num_hidden_layers"));
  QM_TRY(v.merge, positive(vision, "spatial_merge_size", 1));
  QM_TRY(const int64_t patch, positive(vision, "patch_size", kPatch));
  QM_TRY(const int64_t channels, positive(vision, "num_channels", kChannels));
  if (patch != kPatch) return fail("`patch_size` " + std::to_string(patch) + " is not 14");
  if (channels != kChannels) return fail("`num_channels` " + std::to_string(channels) + " is not 3");
  QM_TRY(v.eps, number_or(vision, "layer_norm_eps", 1e-6f));
  const auto act = vision.find("hidden_act");
  // A "hidden_act" that is no string is passed over, and the default of VisionDims stays.
  if (act != vision.end() && act->is_string()) v.act = act->get<std::string>();
  if (!nn::known_activation(v.act)) return fail("unknown vision activation `" + v.act + "`");
  // vision_rotary divides each head into four equal sections, so a head width of 72 gives 18 each,
  // while 70 would leave a remainder.
  if (v.hidden % v.heads != 0 || v.head_dim() % 4 != 0)
    return fail("the vision head width is not a multiple of 4");
  return d;
}

// Gives four planes of rows * cols entries, one after another: row, column, row, column. In a 2 x
// 3 grid the last patch has index 5 with row 1 and column 2, so entries 5, 11, 17 and 23 hold 1,
// 2, 1 and 2. The patch order must stay the row-major order of patchify.
std::vector<int32_t> vision_rope_positions(int64_t rows, int64_t cols) {
  const size_t n = static_cast<size_t>(rows * cols);
  std::vector<int32_t> out(4 * n);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) {
      const size_t i = static_cast<size_t>(r * cols + c);
      out[i] = out[2 * n + i] = static_cast<int32_t>(r);
      out[n + i] = out[3 * n + i] = static_cast<int32_t>(c);
    }
  return out;
}

// Fills the first three of four planes and leaves the fourth at 0. Text gets the same number in
// all three; a picture token keeps one number in the first plane and adds its grid row and column
// in the others. Two text tokens, a 2 x 3 picture and one more text token give 0, 1, then first
// plane 2 throughout, second 2 2 2 3 3 3, third 2 3 4 2 3 4, and the last text token gets 5.
PromptPositions prompt_rope_positions(std::span<const int64_t> ids, int64_t image_token, int64_t merged_rows,
                                      int64_t merged_cols) {
  const size_t n = ids.size();
  PromptPositions out;
  out.ids.assign(4 * n, 0);
  int32_t next = 0;
  size_t i = 0;
  while (i < n) {
    if (ids[i] != image_token) {
      out.ids[i] = out.ids[n + i] = out.ids[2 * n + i] = next++;
      ++i;
      continue;
    }
    // One run of image tokens: the merged grid in row-major order.
    const int32_t start = next;
    int64_t k = 0;
    for (; i < n && ids[i] == image_token; ++i, ++k) {
      // A column count of 0 is raised to 1, which keeps the division and the remainder below
      // defined.
      const int64_t cols = std::max<int64_t>(1, merged_cols);
      out.ids[i] = start;
      out.ids[n + i] = start + static_cast<int32_t>(k / cols);
      out.ids[2 * n + i] = start + static_cast<int32_t>(k % cols);
    }
    // The count moves on by the longer side of the grid, not by its number of tokens, so the text
    // after the picture starts just past the highest position used in it.
    next = start + static_cast<int32_t>(std::max({merged_rows, merged_cols, int64_t{1}}));
  }
  out.next = next;
  return out;
}

// Cuts the channel-major picture into patches in row-major order, each written as channel, then
// line, then column. The flattened kernel in encode_picture has the same order, so the two must
// change together. With a patch of 14 each takes 3 * 14 * 14 = 588 values. `pixels` must hold all
// three planes in full, since nothing is checked here.
std::vector<float> patchify(std::span<const float> pixels, int64_t height, int64_t width, int64_t patch) {
  const int64_t rows = height / patch;
  const int64_t cols = width / patch;
  const int64_t size = kChannels * patch * patch;
  std::vector<float> out(static_cast<size_t>(size * rows * cols));
  float* dst = out.data();
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c)
      for (int64_t ch = 0; ch < kChannels; ++ch)
        for (int64_t y = 0; y < patch; ++y) {
          // Skips `ch` whole planes, then the lines above this one, then the columns to the left;
          // the copy then takes one patch-wide stretch of the line.
          const float* src = pixels.data() + (ch * height + r * patch + y) * width + c * patch;
          dst = std::copy(src, src + patch, dst);
        }
  return out;
}

// Fits the learned side x side position table to the picture's patch grid by bilinear
// interpolation, since the grid varies with the picture. A grid of the table's own size gives the
// table back unchanged.
std::vector<float> resize_positions(std::span<const float> table, int64_t side, int64_t dim, int64_t rows,
                                    int64_t cols) {
  std::vector<float> out(static_cast<size_t>(rows * cols * dim));
  // Source coordinate of a target index under half-pixel centres, clamped at the edges.
  const auto source = [side](int64_t index, int64_t count, int64_t& lo, int64_t& hi, float& frac) {
    const double scale = static_cast<double>(side) / static_cast<double>(count);
    // For side 2 and count 4, index 0 gives -0.25, raised to 0; index 1 gives 0.25, a quarter of
    // the way from entry 0 to entry 1; index 3 gives 1.25, where `lo` and `hi` are both 1, so the
    // fraction no longer matters.
    const double x = std::max(0.0, (static_cast<double>(index) + 0.5) * scale - 0.5);
    lo = std::min<int64_t>(static_cast<int64_t>(x), side - 1);
    hi = std::min<int64_t>(lo + 1, side - 1);
    frac = static_cast<float>(x - static_cast<double>(lo));
  };
  for (int64_t r = 0; r < rows; ++r) {
    int64_t r0, r1;
    float fr;
    source(r, rows, r0, r1, fr);
    for (int64_t c = 0; c < cols; ++c) {
      int64_t c0, c1;
      float fc;
      source(c, cols, c0, c1, fc);
      // The four neighbours are a and b on the upper table row, e and f on the lower; `fc` blends
      // along each row and `fr` between the two rows.
      const float* a = table.data() + (r0 * side + c0) * dim;
      const float* b = table.data() + (r0 * side + c1) * dim;
      const float* e = table.data() + (r1 * side + c0) * dim;
      const float* f = table.data() + (r1 * side + c1) * dim;
      float* dst = out.data() + (r * cols + c) * dim;
      for (int64_t i = 0; i < dim; ++i) {
        const float top = a[i] + (b[i] - a[i]) * fc;
        const float bottom = e[i] + (f[i] - e[i]) * fc;
        dst[i] = top + (bottom - top) * fr;
      }
    }
  }
  return out;
}

// Joins each merge x merge block of patches into one row of dim * merge * merge values. Both
// `cols` and `rows` must be multiples of `merge`. With 4 columns, 2 rows and merge 2, patches 0 to
// 7 become (0, 1, 4, 5) and (2, 3, 6, 7): blocks run left to right and then down, and so do the
// patches inside a block. The prompt's picture positions count on this order.
ggml_tensor* merge_patches(ggml_context* ctx, ggml_tensor* x, int64_t cols, int64_t rows, int64_t merge) {
  const int64_t dim = x->ne[0];
  if (merge == 1) return ggml_cont_2d(ctx, x, dim, cols * rows);
  // Neighbouring columns first: [dim * m, cols / m, rows] -> [dim * m, rows, cols / m].
  ggml_tensor* cur = ggml_reshape_3d(ctx, ggml_cont(ctx, x), dim * merge, cols / merge, rows);
  cur = ggml_permute(ctx, cur, 0, 2, 1, 3);
  // Then neighbouring rows: [dim * m * m, rows / m, cols / m] -> [dim * m * m, cols / m, rows / m].
  cur = ggml_cont_3d(ctx, cur, dim * merge * merge, rows / merge, cols / merge);
  cur = ggml_permute(ctx, cur, 0, 2, 1, 3);
  return ggml_cont_2d(ctx, cur, dim * merge * merge, (cols / merge) * (rows / merge));
}

// Rotates queries or keys by patch row and column. `positions` must hold the four planes of
// vision_rope_positions, one for each quarter of the head.
ggml_tensor* vision_rotary(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int64_t head_dim,
                           int64_t heads) {
  const int64_t n = x->ne[1];
  const int quarter = static_cast<int>(head_dim / 4);
  int sections[4] = {quarter, quarter, quarter, quarter};
  ggml_tensor* r = ggml_rope_multi(ctx, ggml_reshape_3d(ctx, x, head_dim, heads, n), positions, nullptr,
                                   static_cast<int>(head_dim / 2), sections, GGML_ROPE_TYPE_VISION, kRopeContext,
                                   kVisionRopeBase, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  return ggml_reshape_2d(ctx, r, head_dim * heads, n);
}

// `positions` holds four planes of one entry per token, and `sections` tells how many pairs of a
// head follow each plane, adding up to head_dim / 2.
ggml_tensor* text_rotary(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int64_t head_dim, int64_t heads,
                         const std::array<int, 4>& sections, float theta) {
  const int64_t n = x->ne[1];
  int s[4] = {sections[0], sections[1], sections[2], sections[3]};
  ggml_tensor* r = ggml_rope_multi(ctx, ggml_reshape_3d(ctx, x, head_dim, heads, n), positions, nullptr,
                                   static_cast<int>(head_dim), s, GGML_ROPE_TYPE_MROPE, kRopeContext, theta, 1.0f, 0.0f,
                                   1.0f, 32.0f, 1.0f);
  return ggml_reshape_2d(ctx, r, head_dim * heads, n);
}

// ---- the network ----

struct VisionLayer {
  // Each `_w` is a weight and each `_b` its bias. Build requires every one of them, unlike the
  // decoder's biases.
  ggml_tensor *ln1_w, *ln1_b, *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *o_w, *o_b;
  ggml_tensor *ln2_w, *ln2_b, *fc1_w, *fc1_b, *fc2_w, *fc2_b;
};

struct TextLayer {
  ggml_tensor *attn_norm, *q_w, *k_w, *v_w, *o_w;
  // Null when the model's file has no such bias.
  ggml_tensor *q_b = nullptr, *k_b = nullptr, *v_b = nullptr, *o_b = nullptr;
  ggml_tensor *ffn_norm, *gate, *up, *down;
};

struct Network::Impl {
  // The tensor pointers below were fetched from this object, so it is kept beside them for as long
  // as the network lives.
  std::unique_ptr<nn::Weights> w;
  // Vision encoder.
  ggml_tensor *patch_w, *patch_b;
  // Kept as plain values and not as a tensor, because resize_positions works on them outside the
  // graph for each picture.
  std::vector<float> positions;  // side x side x hidden
  int64_t side = 0;
  std::vector<VisionLayer> vision;
  // Null when the model has no closing norm; encode_picture then skips that step.
  ggml_tensor *post_w = nullptr, *post_b = nullptr;
  // Projector.
  ggml_tensor *pre_w, *pre_b, *l1_w, *l1_b, *l2_w, *l2_b;
  // Decoder.
  ggml_tensor* embed;
  std::vector<TextLayer> text;
  // `head` can point to the same tensor as `embed`.
  ggml_tensor *norm, *head;
};

Network::Network(NetDims dims, std::unique_ptr<Impl> impl) : dims_(dims), impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as the unique_ptr needs to delete it.
Network::~Network() = default;

// Fetches each tensor with the shape the dimensions call for, so a mismatch between configuration
// and weights fails here and not while a graph runs. Shapes are written outermost first, {out,
// in}; ggml's own `ne` order is the reverse.
Result<std::unique_ptr<Network>> Network::build(const NetDims& dims, safetensors::File file) {
  QM_TRY(std::unique_ptr<nn::Weights> weights, nn::Weights::from(std::move(file)));
  auto impl = std::make_unique<Impl>();
  nn::Weights& w = *weights;
  const VisionDims& v = dims.vision;
  const TextDims& t = dims.text;

  const std::string vp = "visual.vision_model.";
  QM_TRY(impl->patch_w, w.get(vp + "embeddings.patch_embedding.weight", {v.hidden, kChannels, kPatch, kPatch}));
  QM_TRY(impl->patch_b, w.get(vp + "embeddings.patch_embedding.bias", {v.hidden}));
  const std::string pos_name = vp + "embeddings.position_embedding.weight";
  QM_TRY(const std::vector<int64_t> pos_shape, w.shape(pos_name));
  if (pos_shape.size() != 2 || pos_shape[1] != v.hidden || pos_shape[0] <= 0)
    return fail("tensor " + pos_name + " is not [positions, " + std::to_string(v.hidden) + "]");
  impl->side = static_cast<int64_t>(std::llround(std::sqrt(static_cast<double>(pos_shape[0]))));
  // Rounding alone would accept any count: 729 positions give a side of 27, but 730 also round to
  // 27, and 27 * 27 shows the difference.
  if (impl->side * impl->side != pos_shape[0]) return fail("tensor " + pos_name + " does not hold a square grid");
  QM_TRY(impl->positions, w.values(pos_name, {pos_shape[0], v.hidden}));

  const std::string vl = vp + "encoder.layers.";
  for (int64_t i = 0; i < v.layers; ++i) {
    VisionLayer L{};
    const auto vec = [&](const char* rest, int64_t n) { return w.get(name(vl, i, rest), {n}); };
    const auto mat = [&](const char* rest, int64_t out, int64_t in) { return w.get(name(vl, i, rest), {out, in}); };
    QM_TRY(L.ln1_w, vec("layer_norm1.weight", v.hidden));
    QM_TRY(L.ln1_b, vec("layer_norm1.bias", v.hidden));
    QM_TRY(L.q_w, mat("self_attn.q_proj.weight", v.hidden, v.hidden));
    QM_TRY(L.q_b, vec("self_attn.q_proj.bias", v.hidden));
    QM_TRY(L.k_w, mat("self_attn.k_proj.weight", v.hidden, v.hidden));
    QM_TRY(L.k_b, vec("self_attn.k_proj.bias", v.hidden));
    QM_TRY(L.v_w, mat("self_attn.v_proj.weight", v.hidden, v.hidden));
    QM_TRY(L.v_b, vec("self_attn.v_proj.bias", v.hidden));
    QM_TRY(L.o_w, mat("self_attn.out_proj.weight", v.hidden, v.hidden));
    QM_TRY(L.o_b, vec("self_attn.out_proj.bias", v.hidden));
    QM_TRY(L.ln2_w, vec("layer_norm2.weight", v.hidden));
    QM_TRY(L.ln2_b, vec("layer_norm2.bias", v.hidden));
    QM_TRY(L.fc1_w, mat("mlp.fc1.weight", v.intermediate, v.hidden));
    QM_TRY(L.fc1_b, vec("mlp.fc1.bias", v.intermediate));
    QM_TRY(L.fc2_w, mat("mlp.fc2.weight", v.hidden, v.intermediate));
    QM_TRY(L.fc2_b, vec("mlp.fc2.bias", v.hidden));
    impl->vision.push_back(L);
  }
  if (w.has(vp + "post_layernorm.weight")) {
    // Once the norm's weight is present its bias is required too.
    QM_TRY(impl->post_w, w.get(vp + "post_layernorm.weight", {v.hidden}));
    QM_TRY(impl->post_b, w.get(vp + "post_layernorm.bias", {v.hidden}));
  }

  // The projector's input is a whole merged block: a width of 1152 and a merge of 2 give 4608, the
  // row length merge_patches produces.
  const int64_t merged = v.hidden * v.merge * v.merge;
  QM_TRY(impl->pre_w, w.get("mlp_AR.pre_norm.weight", {v.hidden}));
  QM_TRY(impl->pre_b, w.get("mlp_AR.pre_norm.bias", {v.hidden}));
  QM_TRY(impl->l1_w, w.get("mlp_AR.linear_1.weight", {merged, merged}));
  QM_TRY(impl->l1_b, w.get("mlp_AR.linear_1.bias", {merged}));
  QM_TRY(impl->l2_w, w.get("mlp_AR.linear_2.weight", {t.hidden, merged}));
  QM_TRY(impl->l2_b, w.get("mlp_AR.linear_2.bias", {t.hidden}));

  QM_TRY(impl->embed, w.get("model.embed_tokens.weight", {t.vocab, t.hidden}));
  const int64_t q_dim = t.heads * t.head_dim;
  const int64_t kv_dim = t.kv_heads * t.head_dim;
  const std::string tl = "model.layers.";
  for (int64_t i = 0; i < t.layers; ++i) {
    TextLayer L{};
    const auto mat = [&](const char* rest, int64_t out, int64_t in) { return w.get(name(tl, i, rest), {out, in}); };
    // An absent bias is a success with a null pointer, while a present one is still fetched with
    // its expected shape.
    const auto bias = [&](const char* rest, int64_t n) -> Result<ggml_tensor*> {
      if (!w.has(name(tl, i, rest))) return static_cast<ggml_tensor*>(nullptr);
      return w.get(name(tl, i, rest), {n});
    };
    QM_TRY(L.attn_norm, w.get(name(tl, i, "input_layernorm.weight"), {t.hidden}));
    QM_TRY(L.q_w, mat("self_attn.q_proj.weight", q_dim, t.hidden));
    QM_TRY(L.k_w, mat("self_attn.k_proj.weight", kv_dim, t.hidden));
    QM_TRY(L.v_w, mat("self_attn.v_proj.weight", kv_dim, t.hidden));
    QM_TRY(L.o_w, mat("self_attn.o_proj.weight", t.hidden, q_dim));
    QM_TRY(L.q_b, bias("self_attn.q_proj.bias", q_dim));
    QM_TRY(L.k_b, bias("self_attn.k_proj.bias", kv_dim));
    QM_TRY(L.v_b, bias("self_attn.v_proj.bias", kv_dim));
    QM_TRY(L.o_b, bias("self_attn.o_proj.bias", t.hidden));
    QM_TRY(L.ffn_norm, w.get(name(tl, i, "post_attention_layernorm.weight"), {t.hidden}));
    QM_TRY(L.gate, mat("mlp.gate_proj.weight", t.intermediate, t.hidden));
    QM_TRY(L.up, mat("mlp.up_proj.weight", t.intermediate, t.hidden));
    QM_TRY(L.down, mat("mlp.down_proj.weight", t.hidden, t.intermediate));
    impl->text.push_back(L);
  }
  QM_TRY(impl->norm, w.get("model.norm.weight", {t.hidden}));
  if (!t.tied_output && w.has("lm_head.weight")) {
    QM_TRY(impl->head, w.get("lm_head.weight", {t.vocab, t.hidden}));
  } else {
    // The embedding table serves as output matrix when the configuration ties them, and also when
    // the file has no separate one.
    impl->head = impl->embed;
  }
  // Moving the pointer leaves the weights object where it is, so the tensors fetched through `w`
  // stay valid.
  impl->w = std::move(weights);
  return std::unique_ptr<Network>(new Network(dims, std::move(impl)));
}

// Gives the merged patches' embeddings one after another, each as wide as the decoder's hidden
// size, in row-major order. A picture 56 high and 84 wide has 4 x 6 patches, which a merge of 2
// turns into 2 x 3 = 6 rows, so the prompt needs six image tokens.
Result<std::vector<float>> Network::encode_picture(std::span<const float> pixels, int64_t height,
                                                   int64_t width) const {
  const VisionDims& v = dims_.vision;
  const Impl& m = *impl_;
  const int64_t rows = height / kPatch;
  const int64_t cols = width / kPatch;
  if (rows <= 0 || cols <= 0 || rows % v.merge != 0 || cols % v.merge != 0 ||
      pixels.size() != static_cast<size_t>(kChannels * height * width))
    return fail("the picture's size does not fit the patch grid");
  const int64_t n = rows * cols;
  const int64_t hd = v.head_dim();

  // The graph's inputs refer to these buffers, so they must stay alive and unchanged until compute
  // has run.
  const std::vector<float> patches = patchify(pixels, height, width, kPatch);
  const std::vector<float> pos_embed = resize_positions(m.positions, m.side, v.hidden, rows, cols);
  const std::vector<int32_t> rope = vision_rope_positions(rows, cols);

  nn::Graph g(1024 + static_cast<size_t>(v.layers) * 64);
  ggml_context* ctx = g.ctx();
  ggml_tensor* x = g.input_f32(patches.data(), {kChannels * kPatch * kPatch, n});
  ggml_tensor* pos = g.input_i32(rope.data(), static_cast<int64_t>(rope.size()));
  // The patches do not overlap, so the convolution equals a linear layer over flattened patches,
  // and the kernel only needs a reshape to 588 inputs.
  ggml_tensor* kernel = ggml_reshape_2d(ctx, m.patch_w, kChannels * kPatch * kPatch, v.hidden);
  x = nn::linear(ctx, x, kernel, m.patch_b);
  x = ggml_add(ctx, x, g.input_f32(pos_embed.data(), {v.hidden, n}));

  const auto rotate = [&](ggml_tensor* t) { return vision_rotary(ctx, t, pos, hd, v.heads); };
  for (const VisionLayer& L : m.vision) {
    ggml_tensor* h = nn::layer_norm(ctx, x, L.ln1_w, L.ln1_b, v.eps);
    // Position enters attention through queries and keys alone; the values stay unrotated.
    ggml_tensor* q = rotate(nn::linear(ctx, h, L.q_w, L.q_b));
    ggml_tensor* k = rotate(nn::linear(ctx, h, L.k_w, L.k_b));
    ggml_tensor* val = nn::linear(ctx, h, L.v_w, L.v_b);
    // No mask: every patch sees every other, in both directions.
    ggml_tensor* a = attention(ctx, q, k, val, hd, v.heads, v.heads, nullptr);
    x = ggml_add(ctx, x, nn::linear(ctx, a, L.o_w, L.o_b));
    h = nn::layer_norm(ctx, x, L.ln2_w, L.ln2_b, v.eps);
    h = nn::activation(ctx, nn::linear(ctx, h, L.fc1_w, L.fc1_b), v.act);
    x = ggml_add(ctx, x, nn::linear(ctx, h, L.fc2_w, L.fc2_b));
  }
  if (m.post_w) x = nn::layer_norm(ctx, x, m.post_w, m.post_b, v.eps);

  // Projector: normalise each patch, gather the merge x merge neighbours, two linear layers.
  x = nn::layer_norm(ctx, x, m.pre_w, m.pre_b, kProjectorEps);
  x = merge_patches(ctx, ggml_reshape_3d(ctx, x, v.hidden, cols, rows), cols, rows, v.merge);
  // The projector uses the exact, erf-based GELU whatever activation the encoder is configured
  // with.
  x = ggml_gelu_erf(ctx, nn::linear(ctx, x, m.l1_w, m.l1_b));
  x = nn::linear(ctx, x, m.l2_w, m.l2_b);
  ggml_set_output(x);
  g.expand(x);
  QM_TRY_VOID(g.compute());
  return nn::read_f32(x);
}

// Picks tokens greedily until `end_token` or `limit`. The end token, when reached, is part of the
// result. `picture` is the output of encode_picture, and the merged rows and columns must describe
// the same grid. A limit of 0 still runs the prompt but gives an empty list.
Result<std::vector<int64_t>> Network::generate(std::span<const int64_t> prompt, int64_t image_token,
                                               std::span<const float> picture, int64_t merged_rows,
                                               int64_t merged_cols, uint32_t limit, int64_t end_token) const {
  const TextDims& t = dims_.text;
  const Impl& m = *impl_;
  const int64_t hidden = t.hidden;
  const int64_t kv_dim = t.kv_heads * t.head_dim;
  if (prompt.empty()) return fail("the prompt is empty");

  // Input embeddings of the prompt: vocabulary rows, the picture's in place of the image tokens.
  const float* table = static_cast<const float*>(m.embed->data);
  const int64_t image_rows = static_cast<int64_t>(picture.size()) / hidden;
  const auto embed_row = [&](int64_t id, float* dst) -> Status {
    // The id is used as an offset into the table, so it must be checked before the copy.
    if (id < 0 || id >= t.vocab) return fail("token id " + std::to_string(id) + " is outside the vocabulary");
    std::memcpy(dst, table + id * hidden, static_cast<size_t>(hidden) * sizeof(float));
    return ok();
  };
  std::vector<float> embeds(prompt.size() * static_cast<size_t>(hidden));
  int64_t used = 0;
  for (size_t i = 0; i < prompt.size(); ++i) {
    float* dst = embeds.data() + i * hidden;
    if (prompt[i] == image_token) {
      if (used >= image_rows) return fail("the prompt holds more image tokens than the picture gives");
      std::memcpy(dst, picture.data() + used * hidden, static_cast<size_t>(hidden) * sizeof(float));
      ++used;
    } else {
      QM_TRY_VOID(embed_row(prompt[i], dst));
    }
  }
  // Together with the check in the loop this makes image tokens and picture rows match one to one.
  if (used != image_rows) return fail("the prompt holds fewer image tokens than the picture gives");

  PromptPositions positions = prompt_rope_positions(prompt, image_token, merged_rows, merged_cols);
  // The key/value cache: room for the prompt and every generated token but the last, which is
  // never fed back. New entries are written in place by the graph that computes them.
  const int64_t capacity = static_cast<int64_t>(prompt.size()) + std::max<int64_t>(1, limit);
  std::vector<std::vector<float>> k_cache(t.layers), v_cache(t.layers);
  for (int64_t l = 0; l < t.layers; ++l) {
    // Sized once in full: each step's graph points into this memory, and growing it between steps
    // would also mean copying the cache.
    k_cache[l].resize(static_cast<size_t>(capacity * kv_dim));
    v_cache[l].resize(static_cast<size_t>(capacity * kv_dim));
  }
  // Number of tokens already in the caches. Each step uses it as the offset for writing and as the
  // start of its mask.
  int64_t past = 0;

  // Runs `n` new tokens through the decoder, extends the caches and gives the last token's logits.
  const auto step = [&](const float* input, int64_t n, const std::vector<int32_t>& pos_ids) -> Result<std::vector<float>> {
    nn::Graph g(1024 + static_cast<size_t>(t.layers) * 64);
    ggml_context* ctx = g.ctx();
    ggml_tensor* x = g.input_f32(input, {hidden, n});
    ggml_tensor* pos = g.input_i32(pos_ids.data(), static_cast<int64_t>(pos_ids.size()));
    const auto rotate = [&](ggml_tensor* y, int64_t heads) {
      return text_rotary(ctx, y, pos, t.head_dim, heads, t.sections, t.rope_theta);
    };
    // Each new token sees the cache and the new tokens up to itself.
    ggml_tensor* mask = nullptr;
    // Declared outside the block because the mask tensor only points to these values, which must
    // last until compute.
    std::vector<ggml_fp16_t> mask_values;
    // A single new token comes after everything in the cache and may see all of it, so it needs no
    // mask.
    if (n > 1) {
      const int64_t n_k = past + n;
      mask_values.resize(static_cast<size_t>(n_k * n));
      const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
      const ggml_fp16_t shut = ggml_fp32_to_fp16(-INFINITY);
      // Row i opens the first past + i + 1 keys. For a prompt of three tokens, token 0 sees one
      // key, token 1 two and token 2 all three.
      for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n_k; ++j) mask_values[static_cast<size_t>(i * n_k + j)] = j <= past + i ? open : shut;
      mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_k, n);
      mask->data = mask_values.data();
    }
    // Writes this step's keys or values into the cache and gives the cache up to them.
    const auto cached = [&](std::vector<float>& cache, ggml_tensor* fresh) {
      ggml_tensor* all = g.input_f32(cache.data(), {kv_dim, capacity});
      // The copy is put into the graph at once, ahead of the attention that reads the cache. The
      // view returned below does not depend on the copy, so without this order attention could
      // read places not yet written.
      g.expand(ggml_cpy(ctx, fresh, ggml_view_2d(ctx, all, kv_dim, n, all->nb[1], static_cast<size_t>(past) * all->nb[1])));
      return ggml_view_2d(ctx, all, kv_dim, past + n, all->nb[1], 0);
    };
    for (size_t l = 0; l < m.text.size(); ++l) {
      const TextLayer& L = m.text[l];
      ggml_tensor* h = nn::rms_norm(ctx, x, L.attn_norm, t.eps);
      ggml_tensor* q = rotate(nn::linear(ctx, h, L.q_w, L.q_b), t.heads);
      // Keys are cached after their rotation. Their positions never change, so earlier entries
      // need no further work in later steps.
      ggml_tensor* k_all = cached(k_cache[l], rotate(nn::linear(ctx, h, L.k_w, L.k_b), t.kv_heads));
      ggml_tensor* v_all = cached(v_cache[l], nn::linear(ctx, h, L.v_w, L.v_b));
      ggml_tensor* a = attention(ctx, q, k_all, v_all, t.head_dim, t.heads, t.kv_heads, mask);
      x = ggml_add(ctx, x, nn::linear(ctx, a, L.o_w, L.o_b));
      h = nn::rms_norm(ctx, x, L.ffn_norm, t.eps);
      // Gated feed-forward: the SiLU of one projection scales the other value by value before the
      // result is brought back to the hidden width.
      ggml_tensor* gated = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, L.gate, h)), ggml_mul_mat(ctx, L.up, h));
      x = ggml_add(ctx, x, ggml_mul_mat(ctx, L.down, gated));
    }
    // Only the last token decides what comes next, so the final norm and the large output matrix
    // are spared for the rest of the prompt.
    ggml_tensor* last = ggml_view_2d(ctx, x, hidden, 1, x->nb[1], static_cast<size_t>(n - 1) * x->nb[1]);
    ggml_tensor* logits = ggml_mul_mat(ctx, m.head, nn::rms_norm(ctx, ggml_cont(ctx, last), m.norm, t.eps));
    ggml_set_output(logits);
    g.expand(logits);
    QM_TRY_VOID(g.compute());
    // Moves on only after a successful compute, when the new entries really are in the caches.
    past += n;
    return nn::read_f32(logits);
  };

  std::vector<int64_t> out;
  QM_TRY(std::vector<float> logits, step(embeds.data(), static_cast<int64_t>(prompt.size()), positions.ids));
  // Continues from prompt_rope_positions and not from the prompt's length, since a picture takes
  // up fewer positions than it has tokens.
  int32_t next_pos = positions.next;
  std::vector<float> token_embed(static_cast<size_t>(hidden));
  for (uint32_t i = 0; i < limit; ++i) {
    // Greedy: the first of the highest logits.
    const int64_t id = std::max_element(logits.begin(), logits.end()) - logits.begin();
    out.push_back(id);
    // Leaves before the token is fed back, which saves a decoder run whose logits nobody would
    // read.
    if (id == end_token || i + 1 == limit) break;
    QM_TRY_VOID(embed_row(id, token_embed.data()));
    // A generated token is placed like prompt text: the same number in three planes and 0 in the
    // fourth.
    const std::vector<int32_t> pos_ids{next_pos, next_pos, next_pos, 0};
    ++next_pos;
    QM_TRY(logits, step(token_embed.data(), 1, pos_ids));
  }
  return out;
}

}  // namespace qm::local_ocr::paddle
