/*
 * Loads the image-to-3D network from its checkpoint and runs it on the CPU through ggml.
 * load_mesh_engine copies the weights into one buffer and prepares the position table;
 * encode_triplanes then turns a prepared picture into three feature planes, and decode_field
 * answers density and colour for points by sampling those planes. The forward pass is cut into
 * many small Graph objects, with plain float vectors carrying the values from one to the next. The
 * weights are shared by all of these graphs and must outlive them. Shapes in the code are written
 * outermost first for weights and innermost first for ggml tensors.
 */
#include "local_mesh/mesh_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "ggml_kit/backends.h"
#include "ggml_kit/ggml_kit.h"
#include "local_mesh/torch_checkpoint.h"

namespace qm::local_mesh {

using nn::shape_text;

namespace {

constexpr std::string_view kEncoder = "image_tokenizer.model.";
constexpr int kHeadWidth = 64;
constexpr int64_t kInputSide = 512;
constexpr int64_t kPatch = 16;
constexpr int64_t kTokenGrid = 32;  // 512 / 16 patches a side; also the triplane token grid
constexpr int64_t kPlaneSide = 64;
constexpr int64_t kSourceGrid = 14;  // the checkpoint's 196 patch positions
constexpr int kGroups = 32;
constexpr float kEncoderEps = 1e-12f;
constexpr float kBackboneEps = 1e-5f;
constexpr float kGroupEps = 1e-6f;
constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};
constexpr int kDecoderLast = 18;

// Loaded weights must include these, checked in this order; a download that stopped early or a
// different model lacks one of them.
constexpr std::string_view kRequired[] = {"tokenizer.embeddings", "backbone.proj_out.weight",
                                          "post_processor.upsample.weight", "decoder.layers.18.weight",
                                          "image_tokenizer.model.embeddings.position_embeddings"};

// hardware_concurrency may answer 0 when the count is unknown; at least one thread is used.
int thread_count() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

}  // namespace

// Owns the backend, the tensor descriptions and the buffer with their values. Copying is disabled
// because the destructor frees all three, and a copy would free them again.
struct MeshWeights {
  ggml_backend_t backend = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  struct Entry {
    ggml_tensor* tensor;
    std::vector<int64_t> shape;  // outermost first, as the checkpoint gives it
  };
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, Entry, std::less<>> entries;

  MeshWeights() = default;
  MeshWeights(const MeshWeights&) = delete;
  MeshWeights& operator=(const MeshWeights&) = delete;
  ~MeshWeights() {
    // Each handle is tested because loading can fail with only some of them set. The backend goes
    // last, after the buffer that was allocated from it.
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
    if (backend != nullptr) ggml_backend_free(backend);
  }

  // The weight, checked against the expected shape (-1: any size).
  Result<ggml_tensor*> get(std::string_view name, const std::vector<int64_t>& shape) const {
    auto it = entries.find(name);
    if (it == entries.end()) return fail("missing weight " + std::string(name));
    const auto& have = it->second.shape;
    bool match = have.size() == shape.size();
    // With the expected shape {1, -1, C}, a stored [1, 197, C] matches whatever the middle number
    // is; a different number of dimensions never does.
    for (size_t i = 0; match && i < shape.size(); ++i) match = shape[i] < 0 || shape[i] == have[i];
    if (!match)
      return fail("weight " + std::string(name) + " has shape " + shape_text(have) + ", expected " + shape_text(shape));
    return it->second.tensor;
  }
  // Null means the name is absent. read_dims uses that to find where the numbered layers stop.
  const std::vector<int64_t>* shape(std::string_view name) const {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second.shape;
  }
  Result<std::vector<float>> values(std::string_view name, const std::vector<int64_t>& shape) const {
    QM_TRY(ggml_tensor * t, get(name, shape));
    std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
    // Copies the values out, so the result can be changed or dropped without touching the loaded
    // weight.
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
    return out;
  }
};

namespace {

// One computation: tensors described in a context of its own, the weights referenced from the
// engine's buffer, intermediate memory planned by the graph allocator and freed with the graph.
class Graph {
 public:
  explicit Graph(const MeshWeights& weights, size_t nodes = 4096) : w_(weights), nodes_(nodes) {
    // The last argument turns off data allocation, so this context has room for tensor
    // descriptions and the graph itself but no values. nodes limits how many operations one graph
    // can describe.
    ggml_init_params params{ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true};
    ctx_ = ggml_init(params);
  }
  ~Graph() {
    if (alloc_ != nullptr) ggml_gallocr_free(alloc_);
    if (ctx_ != nullptr) ggml_free(ctx_);
  }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  ggml_context* ctx() { return ctx_; }

  // A float input of ggml extents `ne` (innermost first), filled from `data` when the graph runs.
  ggml_tensor* input(std::vector<int64_t> ne, const float* data) {
    ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    // Just the pointer is kept, so the caller's array must stay alive and in place until compute
    // has returned.
    inputs_.emplace_back(t, data);
    return t;
  }

  Result<ggml_tensor*> weight(std::string_view name, const std::vector<int64_t>& shape) { return w_.get(name, shape); }

  // Builds, allocates, fills and runs the graph that leads to out, then copies the result into a
  // vector that outlives the graph. It is called once per Graph, since alloc_ has room for one
  // allocator.
  Result<std::vector<float>> compute(ggml_tensor* out) {
    if (ctx_ == nullptr) return fail("not enough memory for the 3D model's work");
    // Marked before the allocation, so that the allocator does not reuse the result's memory for
    // something else.
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx_, nodes_, false);
    ggml_build_forward_expand(graph, out);
    alloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(w_.backend));
    if (alloc_ == nullptr || !ggml_gallocr_alloc_graph(alloc_, graph))
      return fail("not enough memory for the 3D model's work");
    // The input tensors get their memory from the allocation above, so their data can be copied in
    // no earlier than this.
    for (const auto& [t, data] : inputs_) ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t));
    if (ggml_backend_graph_compute(w_.backend, graph) != GGML_STATUS_SUCCESS)
      return fail("the 3D model's computation failed");
    std::vector<float> result(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, result.data(), 0, ggml_nbytes(out));
    return result;
  }

 private:
  const MeshWeights& w_;
  size_t nodes_;
  ggml_context* ctx_ = nullptr;
  ggml_gallocr_t alloc_ = nullptr;
  std::vector<std::pair<ggml_tensor*, const float*>> inputs_;
};

std::string join(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// x × Wᵀ (+ b): W is out × in; x has ggml extents (in, n).
Result<ggml_tensor*> linear(Graph& g, ggml_tensor* x, std::string_view prefix, int64_t in, int64_t out, bool bias) {
  // The weight is asked for as {out, in}, so a checkpoint whose layer has other widths fails here
  // with both shapes in the message instead of tripping an assertion inside ggml.
  QM_TRY(ggml_tensor * w, g.weight(join(prefix, ".weight"), {out, in}));
  ggml_tensor* b = nullptr;
  if (bias) {
    QM_TRY(b, g.weight(join(prefix, ".bias"), {out}));
  }
  return nn::linear(g.ctx(), x, w, b);
}

Result<ggml_tensor*> layer_norm(Graph& g, ggml_tensor* x, std::string_view prefix, int64_t width, float eps) {
  QM_TRY(ggml_tensor * w, g.weight(join(prefix, ".weight"), {width}));
  QM_TRY(ggml_tensor * b, g.weight(join(prefix, ".bias"), {width}));
  return nn::layer_norm(g.ctx(), x, w, b, eps);
}

struct AttentionNames {
  std::string q, k, v, out;  // weight prefixes (".weight" / ".bias" follow)
  // True for the encoder's layers and false for the backbone's. The output projection has a bias
  // in both.
  bool qkv_bias;
};

// Multi-head attention with heads of width 64: queries from xq (extents (dq, nq)), keys and values
// from xkv (extents (dkv, nkv)).
Result<ggml_tensor*> attention(Graph& g, ggml_tensor* xq, ggml_tensor* xkv, const AttentionNames& n, int64_t dq,
                               int64_t dkv, int64_t inner) {
  // Width 768 gives 12 heads and 1024 gives 16; a width such as 800 would leave half a head and is
  // refused.
  if (inner % kHeadWidth != 0) return fail("the attention width " + std::to_string(inner) + " is not whole heads");
  const int64_t heads = inner / kHeadWidth;
  ggml_context* ctx = g.ctx();
  QM_TRY(ggml_tensor * q, linear(g, xq, n.q, dq, inner, n.qkv_bias));
  // Keys and values are projected from dkv to inner, so xkv may have another width than xq. The
  // backbone relies on this to read the encoder's image tokens.
  QM_TRY(ggml_tensor * k, linear(g, xkv, n.k, dkv, inner, n.qkv_bias));
  QM_TRY(ggml_tensor * v, linear(g, xkv, n.v, dkv, inner, n.qkv_bias));
  // Heads of width 64: the scores are scaled by 1/8.
  ggml_tensor* out = nn::attention_batched(ctx, q, k, v, static_cast<int>(heads), false);  // (inner, nq)
  return linear(g, out, n.out, inner, inner, true);
}

Error cancelled() { return fail("cancelled"); }

// The sizes the wiring takes from the checkpoint's shapes.
struct Dims {
  int64_t enc = 0;           // encoder width (768)
  int64_t enc_mlp = 0;       // encoder MLP width
  int encoder_layers = 0;    // 12
  int64_t tokens_c = 0;      // triplane token channels (1024)
  int64_t inner = 0;         // backbone width (1024)
  int64_t ff = 0;            // backbone feed-forward half width
  int blocks = 0;            // 16
  int64_t plane_c = 0;       // plane channels (40)
};

std::string encoder_layer(int i) { return join(kEncoder, "encoder.layer." + std::to_string(i) + "."); }
std::string backbone_block(int i) { return "backbone.transformer_blocks." + std::to_string(i) + "."; }

// The leading extent of a weight of `dims` dimensions, or a shape error.
Result<int64_t> leading(const MeshWeights& w, const std::string& name, size_t dims, size_t index = 0) {
  const auto* shape = w.shape(name);
  if (shape == nullptr) return fail("missing weight " + name);
  // The index is read after the size test, so callers must pass an index below dims.
  if (shape->size() != dims || (*shape)[index] <= 0) return fail("weight " + name + " has shape " + shape_text(*shape));
  return (*shape)[index];
}

// Derives all sizes from the weights' shapes rather than from a configuration. Layers are counted
// by asking for number 0, 1, 2 and so on until a name is absent, so a gap in the numbering ends
// the count.
Result<Dims> read_dims(const MeshWeights& w) {
  Dims d;
  QM_TRY(d.enc, leading(w, join(kEncoder, "embeddings.cls_token"), 3, 2));
  while (w.shape(encoder_layer(d.encoder_layers) + "layernorm_before.weight") != nullptr) ++d.encoder_layers;
  if (d.encoder_layers > 0) {
    QM_TRY(d.enc_mlp, leading(w, encoder_layer(0) + "intermediate.dense.weight", 2));
  }
  const auto* tokens = w.shape("tokenizer.embeddings");
  if (tokens == nullptr) return fail("missing weight tokenizer.embeddings");
  if (tokens->size() != 4 || (*tokens)[0] != 3 || (*tokens)[1] <= 0 || (*tokens)[2] != kTokenGrid ||
      (*tokens)[3] != kTokenGrid)
    return fail("weight tokenizer.embeddings has shape " + shape_text(*tokens) + ", expected [3, ?, 32, 32]");
  d.tokens_c = (*tokens)[1];
  // The group normalisation splits these channels into 32 equal groups; 1024 channels make 32 in
  // each.
  if (d.tokens_c % kGroups != 0) return fail("the triplane token width is not a multiple of 32");
  QM_TRY(d.inner, leading(w, "backbone.proj_in.weight", 2));
  while (w.shape(backbone_block(d.blocks) + "norm1.weight") != nullptr) ++d.blocks;
  if (d.blocks > 0) {
    // Index 1 is the input width of the second feed-forward layer. The first layer produces twice
    // that, because half of its output gates the other half.
    QM_TRY(d.ff, leading(w, backbone_block(0) + "ff.net.2.weight", 2, 1));
  }
  // A transposed convolution stores its weight as [in, out, height, width], so index 1 is the
  // number of channels it produces.
  QM_TRY(d.plane_c, leading(w, "post_processor.upsample.weight", 4, 1));
  return d;
}

}  // namespace

// ---- loading --------------------------------------------------------------------------------------

std::array<float, 4> cubic_weights(float t, float a) {
  // Weights for the samples at offsets -1, 0, 1 and 2 from the floor of the position, t being the
  // fraction past it. For a = -0.75 and t = 0.5 they are -0.09375, 0.59375, 0.59375 and -0.09375;
  // t = 0 gives 0, 1, 0, 0.
  std::array<float, 4> w;
  w[0] = ((a * (t + 1) - 5 * a) * (t + 1) + 8 * a) * (t + 1) - 4 * a;
  w[1] = ((a + 2) * t - (a + 3)) * t * t + 1;
  w[2] = ((a + 2) * (1 - t) - (a + 3)) * (1 - t) * (1 - t) + 1;
  // Taken as the remainder so that the four sum to 1 and a constant grid stays constant.
  w[3] = 1 - w[0] - w[1] - w[2];
  return w;
}

std::vector<float> resample_grid(const float* grid, size_t g, size_t width, size_t out) {
  std::vector<float> result(out * out * width, 0.0f);
  // Source cells per output cell: 14 / 32 = 0.4375 for the position table.
  const float s = static_cast<float>(g) / static_cast<float>(out);
  auto clamp_index = [g](int64_t i) { return static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(g) - 1)); };
  for (size_t i = 0; i < out; ++i) {
    // Matches cell centres rather than corners. Output row 0 lands at 0.5 × 0.4375 - 0.5 =
    // -0.28125, between source rows -1 and 0.
    const float y = (static_cast<float>(i) + 0.5f) * s - 0.5f;
    const float fy = std::floor(y);
    const auto wy = cubic_weights(y - fy);
    for (size_t j = 0; j < out; ++j) {
      const float x = (static_cast<float>(j) + 0.5f) * s - 0.5f;
      const float fx = std::floor(x);
      const auto wx = cubic_weights(x - fx);
      float* dst = &result[(i * out + j) * width];
      for (int r = 0; r < 4; ++r) {
        // Rows beyond the border repeat the edge row. For output row 0 the floor is -1, so rows
        // -2, -1, 0 and 1 become 0, 0, 0 and 1.
        const size_t row = clamp_index(static_cast<int64_t>(fy) - 1 + r);
        for (int c = 0; c < 4; ++c) {
          const size_t col = clamp_index(static_cast<int64_t>(fx) - 1 + c);
          const float weight = wy[r] * wx[c];
          const float* src = &grid[(row * g + col) * width];
          for (size_t ch = 0; ch < width; ++ch) dst[ch] += weight * src[ch];
        }
      }
    }
  }
  return result;
}

// Everything that can be judged from names and shapes is checked before the weight buffer is
// allocated. A failure at any later point returns early and lets MeshWeights free what was already
// made.
Result<MeshEngine> load_mesh_engine(const std::filesystem::path& path) {
  QM_TRY(Checkpoint checkpoint, Checkpoint::open(path));
  auto weights = std::make_shared<MeshWeights>();
  std::vector<const CheckpointTensor*> kept;
  for (const auto& t : checkpoint.tensors()) {
    // Pooler weights are left out, as no step of the forward pass asks for them.
    if (t.name.find("pooler") != std::string::npos) continue;
    if (t.shape.size() > 4) return fail("the checkpoint's tensor " + t.name + " has more than four dimensions");
    // These pointers lead into the checkpoint's own list, so checkpoint must stay in place until
    // the last weight has been copied.
    kept.push_back(&t);
  }
  for (std::string_view key : kRequired) {
    const bool present = std::any_of(kept.begin(), kept.end(), [&](const CheckpointTensor* t) { return t->name == key; });
    if (!present)
      return fail("the model file is incomplete (no " + std::string(key) + "); delete it and download it again");
  }

  // All weights go into one buffer as 32-bit floats; a total that does not count in memory's own
  // terms is refused here rather than handed to the allocator to wrap. A weight is its own values:
  // a view repeating a few stored ones (a stride of 0) would let a small file claim any memory.
  uint64_t total_bytes = 0;
  for (const CheckpointTensor* t : kept) {
    if (t->elements() > t->stored_elements())
      return fail("the checkpoint's tensor " + t->name + " holds more elements than its storage");
    const auto bytes = static_cast<uint64_t>(t->elements()) * sizeof(float);
    // The running total never exceeds half of size_t's maximum, so the subtraction cannot wrap
    // below zero.
    if (bytes > std::numeric_limits<size_t>::max() / 2 - total_bytes) return fail("not enough memory for the 3D model");
    total_bytes += bytes;
  }
  QM_TRY(weights->backend, nn::cpu_backend(thread_count()));
  ggml_init_params params{ggml_tensor_overhead() * (kept.size() + 1), nullptr, true};
  weights->ctx = ggml_init(params);
  if (weights->ctx == nullptr) return fail("not enough memory for the 3D model");
  for (const CheckpointTensor* t : kept) {
    // ggml lists the innermost extent first: a checkpoint shape [1024, 768] becomes extents (768,
    // 1024) over the same order of values.
    std::vector<int64_t> ne(t->shape.rbegin(), t->shape.rend());
    // A tensor without dimensions is a single number and is stored with one extent of 1.
    if (ne.empty()) ne.push_back(1);
    ggml_tensor* tensor = ggml_new_tensor(weights->ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    // A name given twice keeps its last tensor, as a dictionary would.
    weights->entries.insert_or_assign(t->name, MeshWeights::Entry{tensor, t->shape});
  }
  // Gives memory to all tensors described in the context at once; before this call their data
  // pointers are null.
  weights->buffer = ggml_backend_alloc_ctx_tensors(weights->ctx, weights->backend);
  if (weights->buffer == nullptr) return fail("not enough memory for the 3D model");
  for (const CheckpointTensor* t : kept) {
    ggml_tensor* tensor = weights->entries.at(t->name).tensor;
    // Writes straight into the tensor's memory, which works because the CPU backend's buffers are
    // ordinary host memory. A repeated name leads to the same tensor each time, so the later
    // values replace the earlier ones.
    const std::span<float> values(static_cast<float*>(tensor->data), static_cast<size_t>(ggml_nelements(tensor)));
    QM_TRY_VOID(checkpoint_tensor_to_f32(*t, values));
    QM_TRY_VOID(safetensors::check_finite(t->name, values));
  }

  // The 14 × 14 patch positions (the class position left out) resampled once to the 32 × 32 grid.
  const std::string positions_name = join(kEncoder, "embeddings.position_embeddings");
  const auto& shape = weights->entries.at(positions_name).shape;
  // At least 197 positions are needed, one for the class token and 14 × 14 for the patches; fewer
  // would make the resampling read past the end.
  if (shape.size() != 3 || shape[0] != 1 || shape[1] < 1 + kSourceGrid * kSourceGrid)
    return fail("weight " + positions_name + " has shape " + shape_text(shape) + ", expected [1, 197, ?]");
  QM_TRY(std::vector<float> positions, weights->values(positions_name, shape));
  const auto width = static_cast<size_t>(shape[2]);
  MeshEngine engine;
  // Adding width skips the class token's row. The result has one row per cell of the 32 × 32 grid
  // and is kept with the engine, so runs do not repeat the resampling.
  engine.position_table = resample_grid(positions.data() + width, kSourceGrid, width, kTokenGrid);
  engine.weights = std::move(weights);
  return engine;
}

// ---- the forward pass -------------------------------------------------------------------------------

Result<Triplanes> encode_triplanes(const MeshEngine& engine, const std::vector<float>& picture,
                                   const std::atomic<bool>& cancel, const ProgressFn& progress) {
  // Carries x through the encoder, then through the backbone, and ends with three 64 × 64 feature
  // planes. Cancel is looked at between layers, so a cancel takes effect once the layer under way
  // has finished.
  const MeshWeights& w = *engine.weights;
  QM_TRY(Dims d, read_dims(w));
  const int64_t C = d.enc;
  const int64_t patches = kTokenGrid * kTokenGrid;
  // 1024 patches plus the class token, 1025 tokens in all.
  const int64_t T = patches + 1;
  // The picture must be three separate 512 × 512 channel planes, 786,432 floats; the loops below
  // index it without further checks.
  if (picture.size() != static_cast<size_t>(3 * kInputSide * kInputSide)) return fail("the picture has the wrong size");
  if (engine.position_table.size() != static_cast<size_t>(patches * C))
    return fail("the position table does not match the encoder width");

  // Patch embedding of the normalised picture, plus the resampled positions.
  std::vector<float> image(picture.size());
  for (size_t c = 0; c < 3; ++c)
    for (size_t i = 0; i < static_cast<size_t>(kInputSide * kInputSide); ++i) {
      const size_t at = c * kInputSide * kInputSide + i;
      // Shifts and scales each channel by its own constants: a first-channel value of 0.485
      // becomes 0, and 0.714 becomes 1.
      image[at] = (picture[at] - kMean[c]) / kStd[c];
    }
  std::vector<float> x;
  {
    Graph g(w);
    ggml_context* ctx = g.ctx();
    ggml_tensor* img = g.input({kInputSide, kInputSide, 3, 1}, image.data());
    QM_TRY(ggml_tensor * kernel, g.weight(join(kEncoder, "embeddings.patch_embeddings.projection.weight"), {C, 3, kPatch, kPatch}));
    QM_TRY(ggml_tensor * bias, g.weight(join(kEncoder, "embeddings.patch_embeddings.projection.bias"), {C}));
    // The stride equals the patch size and there is no padding, so patches do not overlap and 512
    // / 16 = 32 of them fit along each side.
    ggml_tensor* conv = ggml_conv_2d(ctx, kernel, img, kPatch, kPatch, 0, 0, 1, 1);  // (32, 32, C, 1)
    // The reshape lines the bias up with the channel axis, so one value per channel is spread over
    // the whole map.
    conv = ggml_add(ctx, conv, ggml_reshape_4d(ctx, bias, 1, 1, C, 1));
    // Turns one map per channel into one row per patch. Rows run along the picture's lines, the
    // same order resample_grid uses for the position table.
    ggml_tensor* tokens = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, conv, patches, C)));  // (C, 1024)
    tokens = ggml_add(ctx, tokens, g.input({C, patches}, engine.position_table.data()));
    QM_TRY(std::vector<float> embedded, g.compute(tokens));
    QM_TRY(std::vector<float> cls, w.values(join(kEncoder, "embeddings.cls_token"), {1, 1, C}));
    QM_TRY(std::vector<float> pos, w.values(join(kEncoder, "embeddings.position_embeddings"), {1, -1, C}));
    x.resize(static_cast<size_t>(T * C));
    // Token 0 is the class token with the first stored position, which was left out of the
    // resampled table; the patches follow from offset C.
    for (int64_t c = 0; c < C; ++c) x[c] = cls[c] + pos[c];
    std::copy(embedded.begin(), embedded.end(), x.begin() + C);
  }

  // Each layer normalises before its attention and again before its feed-forward part, and adds
  // each result back to what went in. A Graph per layer keeps the intermediate memory to that of
  // one layer.
  for (int i = 0; i < d.encoder_layers; ++i) {
    if (cancel.load()) return cancelled();
    progress("encode", static_cast<float>(0.1 * i / d.encoder_layers));
    const std::string p = encoder_layer(i);
    Graph g(w);
    ggml_context* ctx = g.ctx();
    ggml_tensor* in = g.input({C, T}, x.data());
    QM_TRY(ggml_tensor * normed, layer_norm(g, in, p + "layernorm_before", C, kEncoderEps));
    const AttentionNames names{p + "attention.attention.query", p + "attention.attention.key",
                               p + "attention.attention.value", p + "attention.output.dense", true};
    QM_TRY(ggml_tensor * attended, attention(g, normed, normed, names, C, C, C));
    ggml_tensor* h = ggml_add(ctx, in, attended);
    QM_TRY(ggml_tensor * after, layer_norm(g, h, p + "layernorm_after", C, kEncoderEps));
    QM_TRY(ggml_tensor * mid, linear(g, after, p + "intermediate.dense", C, d.enc_mlp, true));
    QM_TRY(ggml_tensor * out, linear(g, ggml_gelu_erf(ctx, mid), p + "output.dense", d.enc_mlp, C, true));
    // x feeds this graph and also receives its result; the assignment happens after compute has
    // finished reading the old values.
    QM_TRY(x, g.compute(ggml_add(ctx, h, out)));
  }
  // Computed once and then read by every backbone block as the keys and values of its second
  // attention.
  std::vector<float> image_tokens;
  {
    Graph g(w);
    ggml_tensor* in = g.input({C, T}, x.data());
    QM_TRY(ggml_tensor * normed, layer_norm(g, in, join(kEncoder, "layernorm"), C, kEncoderEps));
    QM_TRY(image_tokens, g.compute(normed));
  }

  // Triplane tokens, channel-major over the 3 × 32 × 32 token positions: the residual R.
  const int64_t Cb = d.tokens_c, D = d.inner;
  // Three planes of 1024 positions are handled as one sequence of 3072 tokens.
  const int64_t N = 3 * patches;
  QM_TRY(std::vector<float> embeddings, w.values("tokenizer.embeddings", {3, Cb, kTokenGrid, kTokenGrid}));
  std::vector<float> residual(static_cast<size_t>(N * Cb));
  // Moves from plane, channel, position to channel, plane, position. With 1024 channels, plane 1
  // of channel 2 goes from offset 1026 × 1024 to 2 × 3072 + 1024 = 7168.
  for (int64_t p = 0; p < 3; ++p)
    for (int64_t c = 0; c < Cb; ++c)
      std::copy_n(embeddings.begin() + (p * Cb + c) * patches, patches, residual.begin() + c * N + p * patches);
  embeddings = {};
  {
    Graph g(w);
    ggml_context* ctx = g.ctx();
    // Channels sit on the third axis because ggml's group normalisation forms its groups there;
    // each group then covers the tokens of all three planes.
    ggml_tensor* r = g.input({N, 1, Cb, 1}, residual.data());
    QM_TRY(ggml_tensor * gw, g.weight("backbone.norm.weight", {Cb}));
    QM_TRY(ggml_tensor * gb, g.weight("backbone.norm.bias", {Cb}));
    ggml_tensor* normed = ggml_group_norm(ctx, r, kGroups, kGroupEps);
    // ggml's group normalisation has no learned part, so the checkpoint's scale and shift per
    // channel are applied by hand.
    normed = ggml_add(ctx, ggml_mul(ctx, normed, ggml_reshape_4d(ctx, gw, 1, 1, Cb, 1)), ggml_reshape_4d(ctx, gb, 1, 1, Cb, 1));
    ggml_tensor* rows = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, normed, N, Cb)));  // (Cb, N)
    QM_TRY(ggml_tensor * projected, linear(g, rows, "backbone.proj_in", Cb, D, true));
    QM_TRY(x, g.compute(projected));
  }

  // Each block runs attention among the triplane tokens, attention from them to the image tokens,
  // and a gated feed-forward part, adding each result to the running value. The second attention
  // is where the picture reaches the planes.
  for (int i = 0; i < d.blocks; ++i) {
    if (cancel.load()) return cancelled();
    progress("encode", static_cast<float>(0.1 + 0.35 * i / d.blocks));
    const std::string p = backbone_block(i);
    Graph g(w);
    ggml_context* ctx = g.ctx();
    ggml_tensor* in = g.input({D, N}, x.data());
    ggml_tensor* img = g.input({C, T}, image_tokens.data());
    QM_TRY(ggml_tensor * n1, layer_norm(g, in, p + "norm1", D, kBackboneEps));
    QM_TRY(ggml_tensor * a1,
           attention(g, n1, n1, {p + "attn1.to_q", p + "attn1.to_k", p + "attn1.to_v", p + "attn1.to_out.0", false}, D, D, D));
    ggml_tensor* h = ggml_add(ctx, in, a1);
    QM_TRY(ggml_tensor * n2, layer_norm(g, h, p + "norm2", D, kBackboneEps));
    // Queries have the backbone's width D, while keys and values come from tokens of the encoder's
    // width C.
    QM_TRY(ggml_tensor * a2,
           attention(g, n2, img, {p + "attn2.to_q", p + "attn2.to_k", p + "attn2.to_v", p + "attn2.to_out.0", false}, D, C, D));
    h = ggml_add(ctx, h, a2);
    QM_TRY(ggml_tensor * n3, layer_norm(g, h, p + "norm3", D, kBackboneEps));
    QM_TRY(ggml_tensor * y, linear(g, n3, p + "ff.net.0.proj", D, 2 * d.ff, true));
    // Splits every row of y in two. The views keep y's row stride, so ggml_cont packs them before
    // they are multiplied.
    ggml_tensor* first = ggml_cont(ctx, ggml_view_2d(ctx, y, d.ff, N, y->nb[1], 0));
    ggml_tensor* second = ggml_cont(ctx, ggml_view_2d(ctx, y, d.ff, N, y->nb[1], static_cast<size_t>(d.ff) * sizeof(float)));
    // The second half passes through GELU and scales the first half element by element, which
    // leaves d.ff values per token.
    QM_TRY(ggml_tensor * ff, linear(g, ggml_mul(ctx, first, ggml_gelu_erf(ctx, second)), p + "ff.net.2", d.ff, D, true));
    QM_TRY(x, g.compute(ggml_add(ctx, h, ff)));
  }

  // Back to one Cb-channel 32 × 32 map per plane, then up to 64 × 64 with Cp channels.
  const int64_t Cp = d.plane_c;
  std::vector<float> upsampled;
  {
    Graph g(w);
    ggml_context* ctx = g.ctx();
    ggml_tensor* in = g.input({D, N}, x.data());
    QM_TRY(ggml_tensor * out, linear(g, in, "backbone.proj_out", D, Cb, true));  // (Cb, N)
    // The transpose brings the output to the layout of residual, the token embeddings as they were
    // before normalisation, and the two are added.
    ggml_tensor* maps = ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, out)), g.input({N, Cb}, residual.data()));
    maps = ggml_reshape_4d(ctx, maps, kTokenGrid, kTokenGrid, 3, Cb);
    // Puts the planes on the outermost axis, so the convolution treats them as a batch of three
    // maps with Cb channels each.
    maps = ggml_cont(ctx, ggml_permute(ctx, maps, 0, 1, 3, 2));  // (32, 32, Cb, 3)
    QM_TRY(ggml_tensor * kernel, g.weight("post_processor.upsample.weight", {Cb, Cp, 2, 2}));
    QM_TRY(ggml_tensor * bias, g.weight("post_processor.upsample.bias", {Cp}));
    // With a 2 × 2 kernel and stride 2 the side grows to (32 - 1) × 2 + 2 = 64.
    ggml_tensor* planes = ggml_conv_transpose_2d_p0(ctx, kernel, maps, 2);  // (64, 64, Cp, 3)
    planes = ggml_add(ctx, planes, ggml_reshape_4d(ctx, bias, 1, 1, Cp, 1));
    QM_TRY(upsampled, g.compute(planes));
  }
  progress("encode", 0.5f);

  Triplanes result;
  result.side = kPlaneSide;
  result.channels = static_cast<uint32_t>(Cp);
  const size_t texels = kPlaneSide * kPlaneSide;
  for (size_t p = 0; p < 3; ++p) {
    auto& plane = result.planes[p];
    plane.resize(texels * static_cast<size_t>(Cp));
    for (size_t c = 0; c < static_cast<size_t>(Cp); ++c) {
      const float* src = &upsampled[(p * static_cast<size_t>(Cp) + c) * texels];
      // Stores the channels of one texel next to each other, the layout sample_plane reads.
      for (size_t t = 0; t < texels; ++t) plane[t * static_cast<size_t>(Cp) + c] = src[t];
    }
  }
  return result;
}

// ---- the field -----------------------------------------------------------------------------------------

float plane_pixel_coord(float u, uint32_t side) { return ((u + 1.0f) * static_cast<float>(side) - 1.0f) / 2.0f; }

// Bilinear sampling of one plane at count points. Coordinates -1 and 1 are the outer edges of the
// border texels: for side 64 they fall at pixels -0.5 and 63.5. The strides let u and v be picked
// out of packed x, y, z points and let several planes write side by side into one feature row.
void sample_plane(const std::vector<float>& plane, uint32_t side, uint32_t channels, const float* u, const float* v,
                  size_t stride, size_t count, float* features, size_t feature_stride) {
  const int64_t last = static_cast<int64_t>(side) - 1;
  for (size_t n = 0; n < count; ++n) {
    const float pu = plane_pixel_coord(u[n * stride], side);
    const float pv = plane_pixel_coord(v[n * stride], side);
    const float fu0 = std::floor(pu), fv0 = std::floor(pv);
    const float fu = pu - fu0, fv = pv - fv0;
    const auto ui = static_cast<int64_t>(fu0), vi = static_cast<int64_t>(fv0);
    float* out = features + n * feature_stride;
    std::fill_n(out, channels, 0.0f);
    for (int dv = 0; dv < 2; ++dv) {
      for (int du = 0; du < 2; ++du) {
        const int64_t cu = ui + du, cv = vi + dv;
        const bool valid = cu >= 0 && cu <= last && cv >= 0 && cv <= last;
        // A neighbour outside the plane counts as zero, so features fade at the border: at pixel
        // -0.5 half of the weight is lost.
        const float weight = (du == 1 ? fu : 1.0f - fu) * (dv == 1 ? fv : 1.0f - fv) * (valid ? 1.0f : 0.0f);
        // Clamped even when the weight is zero, because the texel is still read below.
        const size_t texel = static_cast<size_t>(std::clamp<int64_t>(cv, 0, last) * side + std::clamp<int64_t>(cu, 0, last));
        const float* src = &plane[texel * channels];
        for (uint32_t c = 0; c < channels; ++c) out[c] += weight * src[c];
      }
    }
  }
}

// Samples the planes for each point, runs the decoder over all points in one graph, and converts
// its raw output to density and colour. No points give an empty answer without building a graph.
Result<FieldValues> decode_field(const MeshEngine& engine, const Triplanes& planes, const std::vector<float>& points) {
  const MeshWeights& w = *engine.weights;
  const size_t n = points.size() / 3;
  const size_t Cp = planes.channels;
  const size_t width = 3 * Cp;
  FieldValues result;
  if (n == 0) return result;
  std::vector<float> c(points.size());
  // Scales the box from ±0.87 to the ±1 that sample_plane expects.
  for (size_t i = 0; i < points.size(); ++i) c[i] = points[i] / kBoxHalf;

  // The three planes are sampled at (x, y), (x, z) and (y, z); the features side by side.
  std::vector<float> features(n * width);
  {
    // One worker per full 4096 points, at least one and at most the thread count: 10,000 points
    // use two where the machine has them.
    const size_t workers = std::min<size_t>(static_cast<size_t>(thread_count()), std::max<size_t>(1, n / 4096));
    std::vector<std::thread> threads;
    auto part = [&](size_t from, size_t to) {
      const float* base = c.data() + from * 3;
      float* out = features.data() + from * width;
      sample_plane(planes.planes[0], planes.side, planes.channels, base + 0, base + 1, 3, to - from, out, width);
      sample_plane(planes.planes[1], planes.side, planes.channels, base + 0, base + 2, 3, to - from, out + Cp, width);
      sample_plane(planes.planes[2], planes.side, planes.channels, base + 1, base + 2, 3, to - from, out + 2 * Cp, width);
    };
    // Rounded up so that no point is left over: 10,001 points on two workers split into 5001 and
    // 5000. The first part runs on the calling thread.
    const size_t step = (n + workers - 1) / workers;
    for (size_t from = step; from < n; from += step) threads.emplace_back(part, from, std::min(n, from + step));
    part(0, std::min(n, step));
    // The parts write separate rows and so need no lock, but all must be finished before the graph
    // reads the features.
    for (auto& t : threads) t.join();
  }

  Graph g(w);
  ggml_context* ctx = g.ctx();
  ggml_tensor* h = g.input({static_cast<int64_t>(width), static_cast<int64_t>(n)}, features.data());
  int64_t in = static_cast<int64_t>(width);
  // The even numbers 0 to 18 are the ten linear layers; the numbers between them carry no weights
  // and stand for the SiLU applied here. Each layer's output width becomes the next one's input.
  for (int j = 0; j <= kDecoderLast; j += 2) {
    const std::string name = "decoder.layers." + std::to_string(j);
    const auto* shape = w.shape(name + ".weight");
    if (shape == nullptr) return fail("missing weight " + name + ".weight");
    // The last layer must give four values, one for density and three for colour. Elsewhere the
    // width is read from the weight, and -1 marks one that is not two-dimensional.
    const int64_t out = j == kDecoderLast ? 4 : (shape->size() == 2 ? (*shape)[0] : -1);
    if (out <= 0) return fail("weight " + name + ".weight has shape " + shape_text(*shape));
    QM_TRY(h, linear(g, h, name, in, out, true));
    if (j != kDecoderLast) h = ggml_silu(ctx, h);
    in = out;
  }
  QM_TRY(std::vector<float> o, g.compute(h));
  result.density.resize(n);
  result.colour.resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    // The exponential keeps density from going negative. The surface level of 25 is reached at a
    // raw value of about 4.22, since ln 25 + 1 = 4.219.
    result.density[i] = std::exp(o[i * 4] - 1.0f);
    // The sigmoid maps a raw 0 to 0.5 and keeps colours within 0 to 1.
    for (size_t k = 0; k < 3; ++k) result.colour[i * 3 + k] = 1.0f / (1.0f + std::exp(-o[i * 4 + 1 + k]));
  }
  return result;
}

Result<Mesh> extract_mesh(const MeshEngine& engine, const Triplanes& planes, uint32_t n, const std::atomic<bool>& cancel,
                          const ProgressFn& progress) {
  // Binds the network to the general extraction as its field. The lambda refers to engine and
  // planes, which is enough because the extraction finishes before this call returns.
  return extract_mesh_from([&](const std::vector<float>& points) { return decode_field(engine, planes, points); }, n,
                           cancel, progress);
}

}  // namespace qm::local_mesh
