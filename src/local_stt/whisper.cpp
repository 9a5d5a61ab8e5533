#include "local_stt/whisper.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "ggml_kit/backends.h"
#include "records/records.h"
#include "safetensors/safetensors.h"

namespace qm::local_stt {

namespace {

constexpr float kNormEps = 1e-5f;
// Graph nodes per layer, with room to spare (a layer makes about 40, views included).
constexpr size_t kNodesPerLayer = 64;

struct Linear {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;  // absent for the key projections
};
struct Norm {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;  // absent once folded into the projection after the norm (fold_shift)
};
// Self-attention: the query, key and value projections as one matrix [3d, d] (one multiplication, one
// bias add; the key's bias is zero when the checkpoint has none).
struct SelfAttention {
  Linear qkv, o;
};
// Cross-attention: the keys and values are projected from the audio once per window.
struct CrossAttention {
  Linear q, k, v, o;
};
struct EncoderLayer {
  Norm attn_norm;
  SelfAttention attn;
  Norm mlp_norm;
  Linear fc1, fc2;
};
struct DecoderLayer {
  Norm self_norm;
  SelfAttention self;
  Norm cross_norm;
  CrossAttention cross;
  Norm mlp_norm;
  Linear fc1, fc2;
};

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const Linear& l) {
  ggml_tensor* y = ggml_mul_mat(ctx, l.w, x);
  return l.b ? ggml_add(ctx, y, l.b) : y;
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, const Norm& n) {
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, kNormEps), n.w);
  return n.b ? ggml_add(ctx, y, n.b) : y;
}

// Rows [first, first + count) of a held tensor as 32-bit floats, into `out`.
void read_rows(const ggml_tensor* t, int64_t first, int64_t count, float* out) {
  const int64_t width = t->ne[0];
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out, static_cast<size_t>(first) * t->nb[1], static_cast<size_t>(count * width) * sizeof(float));
    return;
  }
  std::vector<uint8_t> raw(static_cast<size_t>(count) * t->nb[1]);
  ggml_backend_tensor_get(t, raw.data(), static_cast<size_t>(first) * t->nb[1], raw.size());
  ggml_get_type_traits(t->type)->to_float(raw.data(), out, count * width);
}

// A norm's shift enters only the projection after it: W (n g + s) + b = W (n g) + (W s + b). The shift
// is moved into that projection's bias once, at load (summed in double precision from the weights as
// held), and each run adds one operation less per norm.
void fold_shift(Norm& n, const Linear& l) {
  const int64_t in = l.w->ne[0], out = l.w->ne[1];
  std::vector<float> shift(static_cast<size_t>(in)), bias(static_cast<size_t>(out)), w(static_cast<size_t>(in * out));
  read_rows(n.b, 0, 1, shift.data());
  read_rows(l.b, 0, 1, bias.data());
  read_rows(l.w, 0, out, w.data());
  for (int64_t r = 0; r < out; ++r) {
    const float* row = w.data() + r * in;
    double sum = bias[static_cast<size_t>(r)];
    for (int64_t k = 0; k < in; ++k) sum += static_cast<double>(row[k]) * shift[static_cast<size_t>(k)];
    bias[static_cast<size_t>(r)] = static_cast<float>(sum);
  }
  ggml_backend_tensor_set(l.b, bias.data(), 0, bias.size() * sizeof(float));
  n.b = nullptr;
}

// Multi-head attention of q [d, n] over keys and values laid out per head, [hd, len, H] (views of a
// cache or of a projection), in one fused kernel: the scores never leave it (the encoder's would be
// heads x len x len floats), a single query's keys are shared out among the threads, and the heads come
// out merged, [d, n]. `mask` ([len, n], 16-bit, 0 or -inf) hides keys; null when every query sees
// every key. The keys and values are 32-bit: the kernel sums 16-bit values in a 16-bit accumulator,
// which drifts from the published model over the audio's 1500 positions.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* keys, ggml_tensor* values, ggml_tensor* mask) {
  const int64_t hd = q->ne[0], n = q->ne[1], heads = q->ne[2];
  ggml_tensor* out = ggml_flash_attn_ext(ctx, q, keys, values, mask, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f, 0.0f);
  return ggml_reshape_2d(ctx, out, hd * heads, n);  // [hd, H, n]
}

// Rows [part * d, (part + 1) * d) of projections x [k * d, n] seen as heads, [hd, n, H], without
// copying (part 0, 1, 2 of a fused projection: query, key, value).
ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* x, int64_t d, int64_t heads, int part = 0) {
  const int64_t hd = d / heads;
  const size_t f = ggml_element_size(x);
  return ggml_view_3d(ctx, x, hd, x->ne[1], heads, x->nb[1], hd * f, static_cast<size_t>(part * d) * f);
}

// A 1-D convolution with the patch matrix kept in 32-bit floats (the library's own helper builds it
// in 16-bit).
ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, int stride) {
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, 1, 0, 1, 0, false, GGML_TYPE_F32);  // [1, OL, IC*K]
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[2] * cols->ne[1]),
                                ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]));
  y = ggml_reshape_2d(ctx, y, cols->ne[1], kernel->ne[2]);  // [OL, OC]
  y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
  return ggml_gelu_erf(ctx, y);
}

// The weight matrices (the projections and the token embedding) stay in the 16-bit form they are
// stored in: the tensor library multiplies 16-bit matrices by 32-bit activations directly, and each
// decoded token reads every matrix once, so half the bytes is close to half the time. Everything else
// (convolution kernels, norms, biases, position tables, which are added to activations) is widened.
ggml_type held_type(const std::string& name, const safetensors::Tensor& t) {
  if (t.shape.size() != 2 || name.find("embed_positions") != std::string::npos) return GGML_TYPE_F32;
  if (t.dtype == safetensors::Dtype::F16) return GGML_TYPE_F16;
  if (t.dtype == safetensors::Dtype::BF16) return GGML_TYPE_BF16;
  return GGML_TYPE_F32;
}

// The type the fused query/key/value matrix of a self-attention (`prefix` ".../self_attn") is held
// in: the three parts' own when they share it, else 32-bit.
constexpr const char* kQkvParts[] = {".q_proj", ".k_proj", ".v_proj"};
ggml_type qkv_type(const safetensors::File& weights, const std::string& prefix) {
  std::optional<ggml_type> type;
  for (const char* part : kQkvParts) {
    const std::string name = prefix + part + ".weight";
    const safetensors::Tensor* t = weights.find(name);
    if (!t) return GGML_TYPE_F32;
    const ggml_type held = held_type(name, *t);
    if (type && *type != held) return GGML_TYPE_F32;
    type = held;
  }
  return *type;
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace

Result<WhisperConfig> parse_whisper_config(std::string_view json_text) {
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  WhisperConfig c;
  struct Field {
    const char* name;
    int64_t* value;
    int64_t max;
  } fields[] = {
      {"d_model", &c.d_model, 1 << 16},
      {"encoder_layers", &c.encoder_layers, 1024},
      {"encoder_attention_heads", &c.encoder_attention_heads, 1024},
      {"encoder_ffn_dim", &c.encoder_ffn_dim, 1 << 18},
      {"decoder_layers", &c.decoder_layers, 1024},
      {"decoder_attention_heads", &c.decoder_attention_heads, 1024},
      {"decoder_ffn_dim", &c.decoder_ffn_dim, 1 << 18},
      {"num_mel_bins", &c.num_mel_bins, 1 << 12},
      {"vocab_size", &c.vocab_size, 1 << 24},
      {"max_source_positions", &c.max_source_positions, 1 << 16},
      {"max_target_positions", &c.max_target_positions, 1 << 16},
  };
  for (const auto& f : fields) {
    if (!j.contains(f.name) || j.at(f.name).is_null()) return fail(std::string("missing integer \"") + f.name + "\"");
    auto v = rec::read_integer_in(rec::In(j.at(f.name), rec::Source::buffered), 1, f.max);
    if (!v) return fail(std::string("bad \"") + f.name + "\": " + v.message());
    *f.value = *v;
  }
  if (c.d_model % c.encoder_attention_heads != 0 || c.d_model % c.decoder_attention_heads != 0)
    return fail("d_model is not a multiple of the attention heads");
  return c;
}

uint64_t whisper_weight_bytes(const safetensors::File& weights) {
  uint64_t total = 0;
  for (const auto& [name, tensor] : weights.tensors()) {
    ggml_type type = held_type(name, tensor);
    const size_t attn = name.find(".self_attn.");
    if (attn != std::string::npos && name.ends_with("_proj.weight") && !name.ends_with("out_proj.weight")) {
      const std::string prefix = name.substr(0, attn + 10);  // ".../self_attn"
      type = qkv_type(weights, prefix);
      // The fused bias has zeros where the key projection has no bias.
      if (name.ends_with(".q_proj.weight") && !tensor.shape.empty() && !weights.find(prefix + ".k_proj.bias"))
        total += static_cast<uint64_t>(tensor.shape[0]) * sizeof(float);
    }
    total += static_cast<uint64_t>(std::max<int64_t>(tensor.elements(), 0)) * ggml_type_size(type);
  }
  return total;
}

uint64_t whisper_memory_estimate(const WhisperConfig& c, uint64_t weight_bytes) {
  const auto f = static_cast<uint64_t>(sizeof(float));
  const auto d = static_cast<uint64_t>(c.d_model);
  const auto source = static_cast<uint64_t>(c.max_source_positions);
  // The audio keys and values in 16 bits, the decoder's own in 32.
  const auto caches = static_cast<uint64_t>(c.decoder_layers) * 2 * d *
                      (source * sizeof(ggml_fp16_t) + static_cast<uint64_t>(c.max_target_positions) * f);
  // The encoder's graph: the spectrogram with its patches (three per frame), and a few activations at
  // twice the audio positions (the convolutions'); the attention keeps no scores.
  const auto frames = 2 * source;
  const uint64_t work = frames * (4 * static_cast<uint64_t>(c.num_mel_bins) + 3 * d) * f;
  // The single-token decoder graph kept between steps: its logits, the attention weights over the
  // audio and a few activations.
  const uint64_t step = (static_cast<uint64_t>(c.vocab_size) + 2 * source * static_cast<uint64_t>(c.decoder_attention_heads) +
                         4 * (static_cast<uint64_t>(c.decoder_ffn_dim) + 3 * d)) * f;
  return weight_bytes + caches + work + step;
}

struct WhisperModel::Impl {
  WhisperConfig cfg;
  ggml_backend_t backend = nullptr;
  ggml_context* weights_ctx = nullptr;
  ggml_backend_buffer_t weights_buf = nullptr;
  ggml_context* cache_ctx = nullptr;
  ggml_backend_buffer_t cache_buf = nullptr;
  ggml_gallocr_t alloc = nullptr;

  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor* encoder_positions = nullptr;
  std::vector<EncoderLayer> encoder;
  Norm encoder_norm;
  ggml_tensor* embed_tokens = nullptr;
  ggml_tensor* decoder_positions = nullptr;
  std::vector<DecoderLayer> decoder;
  Norm decoder_norm;
  ggml_tensor* projection = nullptr;

  // Per decoder layer, room for max_source_positions, in 16 bits: every decoded token reads all of
  // them, and at 16 bits they are a quarter of a step's bytes rather than two fifths. The keys are
  // kept per head, [hd, len, H] (see audio_heads); the values per head and transposed, [len, hd, H]
  // (see audio_values), so that the weighted sum over the audio is a dot product along a row.
  std::vector<ggml_tensor*> cross_k, cross_v;
  // Per decoder layer: the keys and values of each position side by side, [2d, max_target_positions],
  // as the fused projection gives them.
  std::vector<ggml_tensor*> self_kv;
  int64_t audio_len = 0;                        // positions of the audio features now cached

  ~Impl() {
    step.reset();
    if (alloc) ggml_gallocr_free(alloc);
    if (cache_buf) ggml_backend_buffer_free(cache_buf);
    if (cache_ctx) ggml_free(cache_ctx);
    if (weights_buf) ggml_backend_buffer_free(weights_buf);
    if (weights_ctx) ggml_free(weights_ctx);
    if (backend) ggml_backend_free(backend);
  }

  // The nodes of the largest graph, and room for one graph's tensor headers, reused by every graph
  // built for one run (the data goes to the allocator's buffer).
  size_t graph_nodes = 0;
  std::vector<uint8_t> meta;

  struct Graph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf = nullptr;
    // `meta` holds the tensor headers for as long as the graph lives.
    Graph(std::vector<uint8_t>& meta, size_t nodes) {
      ggml_init_params p{meta.size(), meta.data(), true};
      ctx = ggml_init(p);
      gf = ggml_new_graph_custom(ctx, nodes, false);
    }
    explicit Graph(Impl& m) : Graph(m.meta, m.graph_nodes) {}
    ~Graph() { ggml_free(ctx); }
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
  };

  // A decoder graph for a number of tokens, and its inputs. Nothing in it depends on how many tokens
  // the cache holds: the new keys and values go to the rows the positions name, and the attention
  // reads every row of the cache under a mask that hides the ones not written yet.
  struct Decoder {
    ggml_tensor* x = nullptr;          // the tokens' embeddings plus their positions', [d, n]
    ggml_tensor* positions = nullptr;  // the cache rows their keys and values are written to
    ggml_tensor* mask = nullptr;       // [max_target_positions, n], 16-bit, 0 or -inf
    ggml_tensor* logits = nullptr;     // at the last token
  };

  // The graph of a single token, which is most of the decoding: built once per audio length with its
  // own headers and allocator and run again at every step, so a step only sets its inputs and
  // computes.
  struct Step {
    std::vector<uint8_t> meta;
    std::optional<Graph> graph;
    ggml_gallocr_t alloc = nullptr;
    Decoder io;
    int64_t audio_len = 0;
    ~Step() {
      if (alloc) ggml_gallocr_free(alloc);
    }
  };
  std::unique_ptr<Step> step;

  // The first `len` positions of the audio keys of one layer, [hd, len, H].
  ggml_tensor* audio_heads(ggml_context* ctx, ggml_tensor* cache, int64_t len) const {
    const int64_t hd = cfg.d_model / cfg.decoder_attention_heads;
    const size_t f = ggml_type_size(cache->type);
    return ggml_view_3d(ctx, cache, hd, len, cfg.decoder_attention_heads, hd * f, hd * len * f, 0);
  }
  // The first `len` positions of the audio values of one layer, transposed per head, [len, hd, H].
  ggml_tensor* audio_values(ggml_context* ctx, ggml_tensor* cache, int64_t len) const {
    const int64_t hd = cfg.d_model / cfg.decoder_attention_heads;
    const size_t f = ggml_type_size(cache->type);
    return ggml_view_3d(ctx, cache, len, hd, cfg.decoder_attention_heads, len * f, hd * len * f, 0);
  }

  // Attention of q [d, n] over the audio of one decoder layer, as two products and a softmax between
  // them: the 16-bit keys and values are summed in 32-bit (the fused kernel would sum 16-bit values in
  // a 16-bit accumulator, which drifts from the published model over the audio's 1500 positions).
  ggml_tensor* attend_audio(ggml_context* ctx, ggml_tensor* q, size_t layer) const {
    const int64_t d = cfg.d_model, heads = cfg.decoder_attention_heads, hd = d / heads, n = q->ne[1];
    ggml_tensor* scores = ggml_mul_mat(ctx, audio_heads(ctx, cross_k[layer], audio_len), heads_of(ctx, q, d, heads));
    ggml_tensor* weights = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f);
    ggml_tensor* out = ggml_mul_mat(ctx, audio_values(ctx, cross_v[layer], audio_len), weights);  // [hd, n, H]
    return ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), d, n);
  }

  // The mask's two values, and its storage kept from step to step.
  const ggml_fp16_t seen = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> mask_values;

  Decoder build_decoder(Graph& g, int64_t n) const {
    const int64_t d = cfg.d_model, heads = cfg.decoder_attention_heads, rows = cfg.max_target_positions;
    ggml_context* ctx = g.ctx;
    Decoder io;
    io.x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, n);
    ggml_set_input(io.x);
    io.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    ggml_set_input(io.positions);
    io.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, rows, n);
    ggml_set_input(io.mask);
    ggml_tensor* x = io.x;
    for (size_t i = 0; i < decoder.size(); ++i) {
      const auto& layer = decoder[i];
      ggml_tensor* h = norm(ctx, x, layer.self_norm);
      ggml_tensor* qkv = linear(ctx, h, layer.self.qkv);
      // The new keys and values go into the cache first (one write: they sit side by side in both);
      // the attention reads the cache after them. The fused kernel skips the hidden rows unread.
      ggml_tensor* kv = ggml_set_rows(ctx, self_kv[i], ggml_view_2d(ctx, qkv, 2 * d, n, qkv->nb[1], static_cast<size_t>(d) * sizeof(float)),
                                      io.positions);
      ggml_tensor* cache = ggml_view_2d(ctx, kv, 2 * d, rows, kv->nb[1], 0);
      h = attend(ctx, heads_of(ctx, qkv, d, heads), heads_of(ctx, cache, d, heads, 0), heads_of(ctx, cache, d, heads, 1), io.mask);
      x = ggml_add(ctx, x, linear(ctx, h, layer.self.o));

      h = norm(ctx, x, layer.cross_norm);
      h = attend_audio(ctx, linear(ctx, h, layer.cross.q), i);
      x = ggml_add(ctx, x, linear(ctx, h, layer.cross.o));

      h = norm(ctx, x, layer.mlp_norm);
      h = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, h, layer.fc1)), layer.fc2);
      x = ggml_add(ctx, x, h);
    }
    x = norm(ctx, x, decoder_norm);
    ggml_tensor* last = ggml_view_2d(ctx, x, d, 1, x->nb[1], static_cast<size_t>(n - 1) * x->nb[1]);
    io.logits = ggml_mul_mat(ctx, projection, last);
    ggml_set_output(io.logits);
    ggml_build_forward_expand(g.gf, io.logits);
    return io;
  }

  Status build_step() {
    step.reset();
    auto s = std::make_unique<Step>();
    s->meta.resize(meta.size());
    s->graph.emplace(s->meta, graph_nodes);
    s->io = build_decoder(*s->graph, 1);
    s->alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (!s->alloc || !ggml_gallocr_alloc_graph(s->alloc, s->graph->gf)) return fail("out of memory for the graph");
    s->audio_len = audio_len;
    step = std::move(s);
    return Status();
  }

  Status run(Graph& g) {
    if (!ggml_gallocr_alloc_graph(alloc, g.gf)) return fail("out of memory for the graph");
    return Status();
  }
  Status compute(Graph& g) {
    if (ggml_backend_graph_compute(backend, g.gf) != GGML_STATUS_SUCCESS) return fail("the computation failed");
    return Status();
  }
};

WhisperModel::WhisperModel(std::unique_ptr<Impl> impl, int threads) : impl_(std::move(impl)), threads_(threads) {}

uint64_t WhisperModel::held_bytes() const {
  const Impl& m = *impl_;
  uint64_t total = 0;
  if (m.weights_buf) total += ggml_backend_buffer_get_size(m.weights_buf);
  if (m.cache_buf) total += ggml_backend_buffer_get_size(m.cache_buf);
  if (m.alloc) total += ggml_gallocr_get_buffer_size(m.alloc, 0);
  if (m.step && m.step->alloc) total += ggml_gallocr_get_buffer_size(m.step->alloc, 0);
  return total;
}
WhisperModel::~WhisperModel() = default;

Result<WhisperHandle> WhisperModel::build(const safetensors::File& weights, const WhisperConfig& cfg,
                                                          int threads) {
  auto m = std::make_unique<Impl>();
  m->cfg = cfg;
  m->graph_nodes = 256 + kNodesPerLayer * static_cast<size_t>(cfg.encoder_layers + cfg.decoder_layers);
  m->meta.resize(ggml_tensor_overhead() * m->graph_nodes + ggml_graph_overhead_custom(m->graph_nodes, false));
  const int64_t d = cfg.d_model;
  const size_t n_tensors = 16 + 16 * static_cast<size_t>(cfg.encoder_layers) + 26 * static_cast<size_t>(cfg.decoder_layers);
  ggml_init_params p{ggml_tensor_overhead() * n_tensors, nullptr, true};
  m->weights_ctx = ggml_init(p);
  if (!m->weights_ctx) return fail("out of memory");

  // Every tensor to copy once the buffer exists, into a held tensor at a byte offset (a part of a
  // fused projection) or at its start.
  struct Copy {
    ggml_tensor* tensor;
    const safetensors::Tensor* source;  // null: zeros (the bias of a key projection that has none)
    std::string name;
    size_t offset = 0;
  };
  std::vector<Copy> copies;
  std::string missing;
  auto checked = [&](const std::string& name, const std::vector<int64_t>& shape, bool optional = false) -> const safetensors::Tensor* {
    const safetensors::Tensor* t = weights.find(name);
    if (!t) {
      if (!optional && missing.empty()) missing = "missing tensor " + name;
      return nullptr;
    }
    if (t->shape != shape) {
      if (missing.empty()) missing = "tensor " + name + " has shape " + shape_text(t->shape) + ", expected " + shape_text(shape);
      return nullptr;
    }
    return t;
  };
  auto want = [&](const std::string& name, std::vector<int64_t> shape, bool optional = false) -> ggml_tensor* {
    const safetensors::Tensor* t = checked(name, shape, optional);
    if (!t) return nullptr;
    int64_t ne[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < shape.size(); ++i) ne[i] = shape[shape.size() - 1 - i];
    ggml_tensor* g = ggml_new_tensor(m->weights_ctx, held_type(name, *t), static_cast<int>(shape.size()), ne);
    copies.push_back({g, t, name});
    return g;
  };
  auto lin = [&](const std::string& prefix, int64_t in, int64_t out, bool bias = true) {
    return Linear{want(prefix + ".weight", {out, in}), want(prefix + ".bias", {out}, !bias)};
  };
  auto ln = [&](const std::string& prefix) { return Norm{want(prefix + ".weight", {d}), want(prefix + ".bias", {d})}; };
  // The key projection has no bias in the published checkpoints; one that has it is used.
  auto cross_attn = [&](const std::string& prefix) {
    return CrossAttention{lin(prefix + ".q_proj", d, d), lin(prefix + ".k_proj", d, d, false), lin(prefix + ".v_proj", d, d),
                          lin(prefix + ".out_proj", d, d)};
  };
  auto self_attn = [&](const std::string& prefix) {
    const ggml_type type = qkv_type(weights, prefix);
    ggml_tensor* w = ggml_new_tensor_2d(m->weights_ctx, type, d, 3 * d);
    ggml_tensor* b = ggml_new_tensor_1d(m->weights_ctx, GGML_TYPE_F32, 3 * d);
    for (size_t part = 0; part < 3; ++part) {
      const std::string name = prefix + kQkvParts[part];
      if (const auto* t = checked(name + ".weight", {d, d}))
        copies.push_back({w, t, name + ".weight", part * static_cast<size_t>(d * d) * ggml_type_size(type)});
      copies.push_back({b, checked(name + ".bias", {d}, part == 1), name + ".bias", part * static_cast<size_t>(d) * sizeof(float)});
    }
    return SelfAttention{{w, b}, lin(prefix + ".out_proj", d, d)};
  };

  m->conv1_w = want("model.encoder.conv1.weight", {d, cfg.num_mel_bins, 3});
  m->conv1_b = want("model.encoder.conv1.bias", {d});
  m->conv2_w = want("model.encoder.conv2.weight", {d, d, 3});
  m->conv2_b = want("model.encoder.conv2.bias", {d});
  m->encoder_positions = want("model.encoder.embed_positions.weight", {cfg.max_source_positions, d});
  for (int64_t i = 0; i < cfg.encoder_layers; ++i) {
    std::string pre = "model.encoder.layers." + std::to_string(i);
    m->encoder.push_back({ln(pre + ".self_attn_layer_norm"), self_attn(pre + ".self_attn"), ln(pre + ".final_layer_norm"),
                          lin(pre + ".fc1", d, cfg.encoder_ffn_dim), lin(pre + ".fc2", cfg.encoder_ffn_dim, d)});
  }
  m->encoder_norm = ln("model.encoder.layer_norm");
  m->embed_tokens = want("model.decoder.embed_tokens.weight", {cfg.vocab_size, d});
  m->decoder_positions = want("model.decoder.embed_positions.weight", {cfg.max_target_positions, d});
  for (int64_t i = 0; i < cfg.decoder_layers; ++i) {
    std::string pre = "model.decoder.layers." + std::to_string(i);
    m->decoder.push_back({ln(pre + ".self_attn_layer_norm"), self_attn(pre + ".self_attn"), ln(pre + ".encoder_attn_layer_norm"),
                          cross_attn(pre + ".encoder_attn"), ln(pre + ".final_layer_norm"), lin(pre + ".fc1", d, cfg.decoder_ffn_dim),
                          lin(pre + ".fc2", cfg.decoder_ffn_dim, d)});
  }
  m->decoder_norm = ln("model.decoder.layer_norm");
  // The output projection is tied to the token embedding unless the checkpoint has its own.
  m->projection = want("proj_out.weight", {cfg.vocab_size, d}, true);
  if (!m->projection) m->projection = m->embed_tokens;
  if (!missing.empty()) return fail(missing);

  threads = std::max(1, threads);
  QM_TRY(m->backend, nn::cpu_backend(threads));
  m->weights_buf = ggml_backend_alloc_ctx_tensors(m->weights_ctx, m->backend);
  if (!m->weights_buf) return fail("out of memory for the weights");
  for (const auto& [g, t, name, offset] : copies) {
    if (!t) {
      ggml_backend_tensor_memset(g, 0, offset, static_cast<size_t>(d) * sizeof(float));
      continue;
    }
    QM_TRY(auto values, safetensors::to_f32(*t));
    // A damaged checkpoint is named here rather than heard as nonsense.
    if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }))
      return fail("tensor " + name + " holds values that are not finite numbers");
    if (g->type == GGML_TYPE_F32)
      ggml_backend_tensor_set(g, values.data(), offset, values.size() * sizeof(float));
    else
      ggml_backend_tensor_set(g, t->bytes.data(), offset, t->bytes.size());  // the stored 16-bit values as they are
  }
  for (auto& layer : m->encoder) {
    fold_shift(layer.attn_norm, layer.attn.qkv);
    fold_shift(layer.mlp_norm, layer.fc1);
  }
  for (auto& layer : m->decoder) {
    fold_shift(layer.self_norm, layer.self.qkv);
    fold_shift(layer.cross_norm, layer.cross.q);
    fold_shift(layer.mlp_norm, layer.fc1);
  }

  ggml_init_params cp{ggml_tensor_overhead() * (3 * static_cast<size_t>(cfg.decoder_layers) + 1), nullptr, true};
  m->cache_ctx = ggml_init(cp);
  if (!m->cache_ctx) return fail("out of memory");
  for (int64_t i = 0; i < cfg.decoder_layers; ++i) {
    m->cross_k.push_back(ggml_new_tensor_2d(m->cache_ctx, GGML_TYPE_F16, d, cfg.max_source_positions));
    m->cross_v.push_back(ggml_new_tensor_2d(m->cache_ctx, GGML_TYPE_F16, d, cfg.max_source_positions));
    m->self_kv.push_back(ggml_new_tensor_2d(m->cache_ctx, GGML_TYPE_F32, 2 * d, cfg.max_target_positions));
  }
  m->cache_buf = ggml_backend_alloc_ctx_tensors(m->cache_ctx, m->backend);
  if (!m->cache_buf) return fail("out of memory for the cache");
  // The decoder's attention reads rows not written yet under its mask; zeros there keep the kernel's
  // tiled form (which multiplies whole tiles before masking) from meeting whatever the memory held.
  ggml_backend_buffer_clear(m->cache_buf, 0);
  m->alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m->backend));
  if (!m->alloc) return fail("out of memory");
  return WhisperHandle(new WhisperModel(std::move(m), threads), [](WhisperModel* model) { delete model; });
}

Status WhisperModel::encode(std::span<const float> mel, int64_t frames) {
  Impl& m = *impl_;
  const WhisperConfig& c = m.cfg;
  const int64_t d = c.d_model;
  if (frames < 1 || static_cast<int64_t>(mel.size()) != frames * c.num_mel_bins)
    return fail("the spectrogram is not " + std::to_string(c.num_mel_bins) + " rows");
  const int64_t len = (frames - 1) / 2 + 1;  // after the stride-2 convolution
  if (len > c.max_source_positions)
    return fail("the audio runs past the model's " + std::to_string(c.max_source_positions) + " positions");
  past_ = 0;
  m.audio_len = 0;

  Impl::Graph g(m);
  ggml_context* ctx = g.ctx;
  ggml_tensor* input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, frames, c.num_mel_bins);
  ggml_set_input(input);
  ggml_tensor* x = conv1d(ctx, m.conv1_w, m.conv1_b, input, 1);
  x = conv1d(ctx, m.conv2_w, m.conv2_b, x, 2);                      // [len, d]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                        // [d, len]
  x = ggml_add(ctx, x, ggml_view_2d(ctx, m.encoder_positions, d, len, m.encoder_positions->nb[1], 0));
  for (const auto& layer : m.encoder) {
    ggml_tensor* h = norm(ctx, x, layer.attn_norm);
    ggml_tensor* qkv = linear(ctx, h, layer.attn.qkv);
    const int64_t heads = c.encoder_attention_heads;
    h = attend(ctx, heads_of(ctx, qkv, d, heads, 0), heads_of(ctx, qkv, d, heads, 1), heads_of(ctx, qkv, d, heads, 2), nullptr);
    x = ggml_add(ctx, x, linear(ctx, h, layer.attn.o));
    h = norm(ctx, x, layer.mlp_norm);
    h = linear(ctx, ggml_gelu_erf(ctx, linear(ctx, h, layer.fc1)), layer.fc2);
    x = ggml_add(ctx, x, h);
  }
  x = norm(ctx, x, m.encoder_norm);
  // The cross-attention keys and values of every decoder layer, computed once per audio and laid out
  // per head as the decoder's steps read them.
  const int64_t heads = c.decoder_attention_heads, hd = d / heads;
  for (size_t i = 0; i < m.decoder.size(); ++i) {
    const auto& cross = m.decoder[i].cross;
    ggml_tensor* k = ggml_reshape_3d(ctx, linear(ctx, x, cross.k), hd, heads, len);
    ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, x, cross.v), hd, heads, len);
    ggml_build_forward_expand(g.gf, ggml_cpy(ctx, ggml_permute(ctx, k, 0, 2, 1, 3), m.audio_heads(ctx, m.cross_k[i], len)));
    ggml_build_forward_expand(g.gf, ggml_cpy(ctx, ggml_permute(ctx, v, 1, 2, 0, 3), m.audio_values(ctx, m.cross_v[i], len)));
  }
  QM_TRY_VOID(m.run(g));
  ggml_backend_tensor_set(input, mel.data(), 0, mel.size() * sizeof(float));
  QM_TRY_VOID(m.compute(g));
  m.audio_len = len;
  return Status();
}

Result<std::vector<float>> WhisperModel::decode(std::span<const int32_t> tokens) {
  std::vector<float> out;
  QM_TRY_VOID(decode(tokens, out));
  return out;
}

Status WhisperModel::decode(std::span<const int32_t> tokens, std::vector<float>& out) {
  Impl& m = *impl_;
  const WhisperConfig& c = m.cfg;
  const auto n = static_cast<int64_t>(tokens.size());
  if (m.audio_len == 0) return fail("no audio has been encoded");
  if (n == 0) return fail("no tokens");
  if (past_ + n > c.max_target_positions)
    return fail("the tokens run past the model's " + std::to_string(c.max_target_positions) + " positions");
  for (int32_t t : tokens)
    if (t < 0 || t >= c.vocab_size) return fail("token " + std::to_string(t) + " is outside the vocabulary");

  std::optional<Impl::Graph> once;
  Impl::Graph* graph = nullptr;
  Impl::Decoder io;
  if (n == 1) {
    if (!m.step || m.step->audio_len != m.audio_len) QM_TRY_VOID(m.build_step());
    graph = &*m.step->graph;
    io = m.step->io;
  } else {
    graph = &once.emplace(m);
    io = m.build_decoder(*graph, n);
    QM_TRY_VOID(m.run(*graph));
  }
  // The embeddings are looked up and added here, a few rows, rather than by three more operations
  // that every thread would wait on.
  const int64_t d = c.d_model;
  std::vector<int32_t> pos(static_cast<size_t>(n));
  std::vector<float> x(static_cast<size_t>(n * d)), position(static_cast<size_t>(d));
  for (int64_t i = 0; i < n; ++i) {
    pos[static_cast<size_t>(i)] = static_cast<int32_t>(past_ + i);
    float* row = x.data() + i * d;
    read_rows(m.embed_tokens, tokens[static_cast<size_t>(i)], 1, row);
    read_rows(m.decoder_positions, past_ + i, 1, position.data());
    for (int64_t k = 0; k < d; ++k) row[k] += position[static_cast<size_t>(k)];
  }
  ggml_backend_tensor_set(io.x, x.data(), 0, x.size() * sizeof(float));
  ggml_backend_tensor_set(io.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  // Each token sees the cache and the tokens up to itself.
  const int64_t rows = c.max_target_positions;
  m.mask_values.resize(static_cast<size_t>(rows * n));
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < rows; ++j)
      m.mask_values[static_cast<size_t>(i * rows + j)] = j <= past_ + i ? m.seen : m.hidden;
  ggml_backend_tensor_set(io.mask, m.mask_values.data(), 0, m.mask_values.size() * sizeof(ggml_fp16_t));
  QM_TRY_VOID(m.compute(*graph));
  out.resize(static_cast<size_t>(c.vocab_size));
  ggml_backend_tensor_get(io.logits, out.data(), 0, out.size() * sizeof(float));
  past_ += n;
  return Status();
}

}  // namespace qm::local_stt
