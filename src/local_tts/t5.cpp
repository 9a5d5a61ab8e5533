/*
 * Turns token ids into one hidden vector per token. Building resolves and shape-checks the weight
 * tensors once and copies the relative-position table into plain floats. Encoding expands that
 * table through the bucket function into a bias for each head and token pair, records the blocks
 * as a graph, and computes it in one go. The encoder keeps pointers to the tensors, so the weights
 * it was built from must outlive it.
 */
#include "local_tts/t5.h"

#include <cmath>

#include "ggml.h"

namespace qm::local_tts {

int32_t t5_relative_bucket(int32_t relative_position, bool bidirectional, int32_t num_buckets, int32_t max_distance) {
  int32_t bucket = 0;
  int32_t n = num_buckets;
  if (bidirectional) {
    n /= 2;
    // Keys after the query use the upper half of the buckets. With 32 buckets, position -3 gives
    // bucket 3 and +3 gives 16 + 3 = 19.
    if (relative_position > 0) bucket += n;
    relative_position = std::abs(relative_position);
  } else {
    // One-directional: a key after the query counts as distance 0.
    relative_position = -std::min(relative_position, 0);
  }
  const int32_t max_exact = n / 2;
  if (relative_position < max_exact) return bucket + relative_position;
  // Grows from 0 at max_exact to n - max_exact at max_distance. With 32 buckets both ways and a
  // max_distance of 128, n is 16 and max_exact 8; distance 20 gives log(2.5) / log(16) * 8 = 2.6,
  // so bucket 8 + 2 = 10.
  const double scaled = std::log(static_cast<double>(relative_position) / max_exact) /
                        std::log(static_cast<double>(max_distance) / max_exact) * (n - max_exact);
  int32_t large = max_exact + static_cast<int32_t>(scaled);
  // At max_distance the formula reaches n, one past this half; the limit keeps that and longer
  // distances in the last bucket, 15 in the same example.
  return bucket + std::min(large, n - 1);
}

Result<T5Encoder> T5Encoder::build(const T5Config& config, nn::Weights& weights, const std::string& prefix) {
  T5Encoder e;
  e.config_ = config;
  const int64_t d = config.d_model;
  // The heads' joint width may differ from d_model; the q, k and v matrices map into it and o maps
  // back.
  const int64_t inner = int64_t{config.d_kv} * config.num_heads;
  const int64_t ff = config.d_ff;
  if (d == 0 || config.d_kv == 0 || config.num_heads == 0 || ff == 0 || config.num_layers == 0 ||
      config.relative_attention_num_buckets < 2 || config.relative_attention_max_distance < 2)
    return fail("the text encoder's sizes must not be zero");

  std::string proj = config.feed_forward_proj;
  const std::string gated = "gated-";
  if (proj.rfind(gated, 0) == 0) {
    e.gated_ = true;
    proj = proj.substr(gated.size());
  }
  // "gated-gelu" becomes a gate with "gelu_new", while a plain "gelu" or "relu" keeps its name and
  // has no gate.
  e.act_ = (proj == "gelu" && e.gated_) ? "gelu_new" : proj;
  if (!nn::known_activation(e.act_)) return fail("unsupported text encoder activation " + config.feed_forward_proj);

  const std::string shared = prefix + "shared.weight";
  const std::string embed_name = weights.has(shared) ? shared : prefix + "encoder.embed_tokens.weight";
  QM_TRY(std::vector<int64_t> embed_shape, weights.shape(embed_name));
  if (embed_shape.size() != 2 || embed_shape[1] != d || embed_shape[0] <= 0)
    return fail("tensor " + embed_name + " does not match the text encoder's width");
  // The row count comes from the tensor itself and is the vocabulary limit that encode checks ids
  // against.
  e.embed_rows_ = embed_shape[0];
  QM_TRY(e.embed_, weights.get(embed_name, {embed_shape[0], d}));

  const std::string enc = prefix + "encoder.";
  // Read as values, not as a graph tensor, because encode indexes the table in an ordinary loop.
  QM_TRY(e.relative_bias_, weights.values(enc + "block.0.layer.0.SelfAttention.relative_attention_bias.weight",
                                          {config.relative_attention_num_buckets, config.num_heads}));
  for (uint32_t i = 0; i < config.num_layers; ++i) {
    const std::string b = enc + "block." + std::to_string(i) + ".";
    Block block{};
    QM_TRY(block.ln_attn, weights.get(b + "layer.0.layer_norm.weight", {d}));
    QM_TRY(block.q, weights.get(b + "layer.0.SelfAttention.q.weight", {inner, d}));
    QM_TRY(block.k, weights.get(b + "layer.0.SelfAttention.k.weight", {inner, d}));
    QM_TRY(block.v, weights.get(b + "layer.0.SelfAttention.v.weight", {inner, d}));
    QM_TRY(block.o, weights.get(b + "layer.0.SelfAttention.o.weight", {d, inner}));
    QM_TRY(block.ln_ff, weights.get(b + "layer.1.layer_norm.weight", {d}));
    if (e.gated_) {
      QM_TRY(block.wi, weights.get(b + "layer.1.DenseReluDense.wi_0.weight", {ff, d}));
      QM_TRY(block.wi_1, weights.get(b + "layer.1.DenseReluDense.wi_1.weight", {ff, d}));
    } else {
      QM_TRY(block.wi, weights.get(b + "layer.1.DenseReluDense.wi.weight", {ff, d}));
      block.wi_1 = nullptr;
    }
    QM_TRY(block.wo, weights.get(b + "layer.1.DenseReluDense.wo.weight", {d, ff}));
    e.blocks_.push_back(block);
  }
  QM_TRY(e.final_ln_, weights.get(enc + "final_layer_norm.weight", {d}));
  return e;
}

Result<std::vector<float>> T5Encoder::encode(std::span<const int32_t> ids, ggml_tensor* project_w,
                                             ggml_tensor* project_b) const {
  const int64_t n = static_cast<int64_t>(ids.size());
  if (n == 0) return fail("the text encoder needs at least one token");
  // The ids are used as row numbers into the embedding table, so a bad one must be refused before
  // the graph is built.
  for (int32_t id : ids)
    if (id < 0 || id >= embed_rows_) return fail("token " + std::to_string(id) + " is outside the vocabulary");

  const int64_t heads = config_.num_heads;
  const int64_t buckets = config_.relative_attention_num_buckets;
  // The position bias, [n_k, n_q, heads] in ggml order: the key varies fastest.
  std::vector<float> bias(static_cast<size_t>(n * n * heads));
  for (int64_t qi = 0; qi < n; ++qi) {
    for (int64_t ki = 0; ki < n; ++ki) {
      const int32_t bucket = t5_relative_bucket(static_cast<int32_t>(ki - qi), true, static_cast<int32_t>(buckets),
                                                static_cast<int32_t>(config_.relative_attention_max_distance));
      // The table is laid out bucket first, then head. In the result, with n = 4, head 1, query 2
      // and key 3 land at (1 * 4 + 2) * 4 + 3 = 27.
      for (int64_t h = 0; h < heads; ++h) bias[(h * n + qi) * n + ki] = relative_bias_[bucket * heads + h];
    }
  }

  nn::Graph g;
  ggml_context* ctx = g.ctx();
  const float eps = static_cast<float>(config_.layer_norm_epsilon);
  ggml_tensor* tokens = g.input_i32(ids.data(), n);
  ggml_tensor* bias_t = g.input_f32(bias.data(), {n, n, heads});
  ggml_tensor* x = ggml_get_rows(ctx, embed_, tokens);
  for (const Block& b : blocks_) {
    // Attention and feed-forward each work on a normed copy, and their output is added to the
    // unnormed x.
    ggml_tensor* h = nn::rms_norm(ctx, x, b.ln_attn, eps);
    ggml_tensor* q = ggml_mul_mat(ctx, b.q, h);
    ggml_tensor* k = ggml_mul_mat(ctx, b.k, h);
    ggml_tensor* v = ggml_mul_mat(ctx, b.v, h);
    ggml_tensor* a = nn::attention(ctx, q, k, v, config_.d_kv, heads, heads, 1.0f, bias_t, -1);
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.o, a));
    h = nn::rms_norm(ctx, x, b.ln_ff, eps);
    ggml_tensor* inner = nn::activation(ctx, ggml_mul_mat(ctx, b.wi, h), act_);
    // The gate multiplies the activated wi product by the wi_1 product, which gets no activation.
    if (gated_) inner = ggml_mul(ctx, inner, ggml_mul_mat(ctx, b.wi_1, h));
    x = ggml_add(ctx, x, ggml_mul_mat(ctx, b.wo, inner));
  }
  x = nn::rms_norm(ctx, x, final_ln_, eps);
  // Projecting inside the same graph means the result is read back once, already in the caller's
  // width.
  if (project_w) x = nn::linear(ctx, x, project_w, project_b);
  // Makes the result contiguous, so it can be read back as consecutive rows.
  x = ggml_cont(ctx, x);
  g.expand(x);
  QM_TRY_VOID(g.compute());
  return nn::read_f32(x);
}

}  // namespace qm::local_tts
