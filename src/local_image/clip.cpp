/*
 * Loads the weights of a CLIP text encoder and runs them as ggml graphs. load() works out the
 * dimensions from tensor shapes and names, takes the tensors and reads the data last. Both forward
 * calls check the tokens first, because run_layers uses the ids and their count as table positions
 * without checking again. forward() runs the full stack, while forward_penultimate() stops
 * run_layers one layer early and builds the last layer itself, so a change to the layer's steps
 * must be made in both places.
 */
#include "local_image/clip.h"

#include <ggml.h>

#include <algorithm>

namespace qm::local_image {

namespace {

constexpr float kLayerNormEps = 1e-5f;
constexpr int64_t kHeadWidth = 64;

}  // namespace

Result<ClipTextModel> ClipTextModel::load(const std::filesystem::path& file, ClipActivation activation) {
  QM_TRY(auto weights, Weights::open(file));
  ClipTextModel m(std::move(weights));
  m.activation_ = activation;
  // A reference into the model itself, so the tensors are taken from the Weights object that m
  // keeps and not from the moved-from local.
  Weights& w = m.weights_;
  const std::string emb = "text_model.embeddings.";
  auto token_shape = w.shape_of(emb + "token_embedding.weight");
  if (!token_shape || token_shape->size() != 2) return fail("missing tensor " + emb + "token_embedding.weight");
  m.vocab_ = (*token_shape)[0];
  m.width_ = (*token_shape)[1];
  // A width of 768 gives 12 heads and 1280 gives 20. The lower bound of one keeps a width under 64
  // from making the remainder below divide by zero. A width of 800 gives 12 heads with 8 left over
  // and is refused.
  m.heads_ = static_cast<int>(std::max<int64_t>(1, m.width_ / kHeadWidth));
  if (m.width_ % m.heads_ != 0) return fail("the text width " + std::to_string(m.width_) + " does not split into heads");
  m.positions_ = kTextPositions;
  QM_TRY(m.token_embedding_, w.take(emb + "token_embedding.weight", {m.vocab_, m.width_}));
  QM_TRY(m.position_embedding_, w.take(emb + "position_embedding.weight", {m.positions_, m.width_}));

  const std::string layer_prefix = "text_model.encoder.layers.";
  // The depth is found by counting the layers' first norm tensors. Zero is refused, and
  // forward_penultimate relies on that when it takes the last layer.
  const int n_layers = count_indexed(w, layer_prefix, ".layer_norm1.weight");
  if (n_layers == 0) return fail("missing tensor " + layer_prefix + "0.layer_norm1.weight");
  auto fc1_shape = w.shape_of(layer_prefix + "0.mlp.fc1.weight");
  if (!fc1_shape || fc1_shape->size() != 2) return fail("missing tensor " + layer_prefix + "0.mlp.fc1.weight");
  m.intermediate_ = (*fc1_shape)[0];
  const int64_t d = m.width_;
  for (int i = 0; i < n_layers; ++i) {
    const std::string p = layer_prefix + std::to_string(i) + ".";
    Layer l;
    QM_TRY(l.ln1, take_norm(w, p + "layer_norm1", d));
    QM_TRY(l.ln2, take_norm(w, p + "layer_norm2", d));
    QM_TRY(l.q, take_linear(w, p + "self_attn.q_proj", d, d, true, Precision::f32));
    QM_TRY(l.k, take_linear(w, p + "self_attn.k_proj", d, d, true, Precision::f32));
    QM_TRY(l.v, take_linear(w, p + "self_attn.v_proj", d, d, true, Precision::f32));
    QM_TRY(l.out, take_linear(w, p + "self_attn.out_proj", d, d, true, Precision::f32));
    QM_TRY(l.fc1, take_linear(w, p + "mlp.fc1", d, m.intermediate_, true, Precision::f32));
    QM_TRY(l.fc2, take_linear(w, p + "mlp.fc2", m.intermediate_, d, true, Precision::f32));
    m.layers_.push_back(l);
  }
  QM_TRY(m.final_norm_, take_norm(w, "text_model.final_layer_norm", d));
  // The projection is optional. Without it projection_ stays null, and projection_width() answers
  // with the plain width.
  if (w.has("text_projection.weight")) {
    auto projection_shape = w.shape_of("text_projection.weight");
    if (!projection_shape || projection_shape->size() != 2) return fail("text_projection.weight is not a matrix");
    m.projection_width_ = (*projection_shape)[0];
    QM_TRY(m.projection_, w.take("text_projection.weight", {m.projection_width_, d}));
  }
  QM_TRY_VOID(w.load());
  return m;
}

// The limits protect the table lookups in run_layers: the count picks rows of the position table
// and the ids pick rows of the token table. Refusing an empty list also gives forward_penultimate
// a largest id to find.
Status ClipTextModel::check_tokens(std::span<const int32_t> tokens) const {
  const auto n = static_cast<int64_t>(tokens.size());
  if (n == 0 || n > positions_)
    return fail("the text holds " + std::to_string(n) + " tokens, the encoder takes 1 to " + std::to_string(positions_));
  for (int32_t id : tokens)
    if (id < 0 || id >= vocab_) return fail("token id " + std::to_string(id) + " is outside the vocabulary");
  return ok();
}

ggml_tensor* ClipTextModel::run_layers(GraphRun& run, std::span<const int32_t> tokens, size_t layers) const {
  const auto n = static_cast<int64_t>(tokens.size());
  ggml_context* ctx = run.ctx();
  ggml_tensor* ids = run.input_i32(std::vector<int32_t>(tokens.begin(), tokens.end()), n);
  ggml_tensor* x = ggml_get_rows(ctx, token_embedding_, ids);  // [D, n]
  // A view of the first n rows of the position table, without a copy; n must not exceed
  // positions_.
  ggml_tensor* pos = ggml_view_2d(ctx, position_embedding_, width_, n, position_embedding_->nb[1], 0);
  x = ggml_add(ctx, x, pos);
  x = ggml_reshape_3d(ctx, x, width_, n, 1);
  for (size_t i = 0; i < layers && i < layers_.size(); ++i) {
    // Each half of a layer normalises its input first and adds its result back to the unnormalised
    // x, so x carries the running sum through the stack.
    const Layer& l = layers_[i];
    ggml_tensor* h = layer_norm(ctx, x, l.ln1, kLayerNormEps);
    h = attention_batched(ctx, linear(ctx, h, l.q), linear(ctx, h, l.k), linear(ctx, h, l.v), heads_, true);
    x = ggml_add(ctx, x, linear(ctx, h, l.out));
    h = linear(ctx, layer_norm(ctx, x, l.ln2, kLayerNormEps), l.fc1);
    // The two activations give slightly different numbers, so the choice has to match what the
    // weights were trained with.
    h = activation_ == ClipActivation::quick_gelu ? nn::gelu_quick(ctx, h) : ggml_gelu_erf(ctx, h);
    x = ggml_add(ctx, x, linear(ctx, h, l.fc2));
  }
  return x;
}

Result<std::vector<float>> ClipTextModel::forward(std::span<const int32_t> tokens) const {
  QM_TRY_VOID(check_tokens(tokens));
  GraphRun run;
  ggml_tensor* x = run_layers(run, tokens, layers_.size());
  return run.compute(layer_norm(run.ctx(), x, final_norm_, kLayerNormEps));
}

Result<ClipTextModel::Penultimate> ClipTextModel::forward_penultimate(std::span<const int32_t> tokens) const {
  QM_TRY_VOID(check_tokens(tokens));
  const auto n = static_cast<int64_t>(tokens.size());
  // max_element returns the first of equal maxima, so end tokens used as padding don't move the
  // position: the ids 49406, 320, 49407, 49407 give 2.
  const auto end = static_cast<int64_t>(std::max_element(tokens.begin(), tokens.end()) - tokens.begin());
  GraphRun run;
  ggml_context* ctx = run.ctx();
  ggml_tensor* penultimate = run_layers(run, tokens, layers_.size() - 1);
  // The last layer, then the final norm of the end token's position alone.
  const Layer& l = layers_.back();
  ggml_tensor* h = layer_norm(ctx, penultimate, l.ln1, kLayerNormEps);
  h = attention_batched(ctx, linear(ctx, h, l.q), linear(ctx, h, l.k), linear(ctx, h, l.v), heads_, true);
  ggml_tensor* x = ggml_add(ctx, penultimate, linear(ctx, h, l.out));
  h = linear(ctx, layer_norm(ctx, x, l.ln2, kLayerNormEps), l.fc1);
  h = activation_ == ClipActivation::quick_gelu ? nn::gelu_quick(ctx, h) : ggml_gelu_erf(ctx, h);
  x = ggml_add(ctx, x, linear(ctx, h, l.fc2));
  // The offset is in bytes: nb[1] is the stride from one position to the next. Only this one row
  // goes through the final norm.
  ggml_tensor* row = ggml_view_2d(ctx, x, width_, 1, x->nb[1], static_cast<size_t>(end) * x->nb[1]);
  ggml_tensor* pooled = layer_norm(ctx, ggml_cont(ctx, row), final_norm_, kLayerNormEps);
  if (projection_) pooled = ggml_mul_mat(ctx, projection_, pooled);
  // Both results leave the graph as one vector: the hidden states, then the pooled vector.
  ggml_tensor* both = ggml_concat(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, penultimate), width_ * n),
                                  ggml_reshape_1d(ctx, ggml_cont(ctx, pooled), ggml_nelements(pooled)), 0);
  QM_TRY(auto values, run.compute(both));
  Penultimate out;
  // The hidden part is width * n floats long, so a width of 768 with 77 tokens puts the split at
  // 59136. What follows is the pooled vector.
  const auto split = static_cast<std::ptrdiff_t>(width_ * n);
  out.hidden.assign(values.begin(), values.begin() + split);
  out.pooled.assign(values.begin() + split, values.end());
  return out;
}

}  // namespace qm::local_image
