/*
 * Reads network weights into CPU memory and runs ggml graphs over them, with the layer builders
 * that such graphs are made of. Weights go through three stages: open the file, take tensors
 * (which checks names, types and shapes and creates empty tensors), then load, which fills them
 * and drops the file. Tensor pointers handed out by the take helpers stay owned by the Weights
 * object, which must outlive the graphs that use them. The layer functions compute nothing
 * themselves: they add operations to a context, and GraphRun::compute later allocates, feeds and
 * runs the result. Failures while reading weights come back as error results, whereas the layer
 * builders rely on shapes having been checked before.
 */
#include "local_image/graph.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <new>
#include <thread>
#include <utility>

#include "ggml_kit/backends.h"

namespace qm::local_image {

namespace {

// Sizes both the context of a GraphRun and the graph built in it, so the two limits must stay the
// same number.
constexpr size_t kMaxNodes = 32768;

// Stops at the requested rank, so real axes of size 1 survive: [320, 640, 1, 1] at rank 2 becomes
// [320, 640], while [1, 1] at rank 2 stays as it is.
std::vector<int64_t> without_trailing_ones(std::vector<int64_t> shape, size_t rank) {
  while (shape.size() > rank && shape.back() == 1) shape.pop_back();
  return shape;
}

}  // namespace

namespace {
// 0 means no override; atomic because one thread may set it while another is starting a
// computation.
std::atomic<int> g_thread_override{0};
}  // namespace

// Negative counts are stored as 0, which compute_threads reads as "use the hardware count".
void set_compute_threads(int threads) { g_thread_override.store(threads < 0 ? 0 : threads); }

// An override above 0 wins; it is read afresh for each GraphRun::compute, so a change applies from
// the next run.
int compute_threads() {
  if (const int n = g_thread_override.load(); n > 0) return n;
  const unsigned n = std::thread::hardware_concurrency();
  // The standard lets hardware_concurrency return 0 when the count is unknown, hence the fallback
  // of 4.
  return n == 0 ? 4 : static_cast<int>(n);
}

// The file is moved to the heap before any tensor is looked up, so the source pointers kept in
// pending_ stay valid when the Weights object itself is moved.
Result<Weights> Weights::open(const std::filesystem::path& path) {
  QM_TRY(auto file, safetensors::File::open(path));
  Weights w;
  w.file_ = std::make_unique<safetensors::File>(std::move(file));
  ggml_init_params params{};
  // Room for tensor headers alone, one per tensor in the file plus 16 spare; no_alloc keeps the
  // values out of this context, and load puts them in a separate buffer.
  params.mem_size = ggml_tensor_overhead() * (w.file_->tensors().size() + 16);
  params.mem_buffer = nullptr;
  params.no_alloc = true;
  w.ctx_ = ggml_init(params);
  if (w.ctx_ == nullptr) return fail("out of memory");
  return w;
}

// The raw handles are exchanged for null so that the moved-from object's destructor frees nothing.
// Tensor pointers already given out remain valid, since the context changes owner without being
// copied.
Weights::Weights(Weights&& other) noexcept
    : file_(std::move(other.file_)),
      ctx_(std::exchange(other.ctx_, nullptr)),
      buffer_(std::exchange(other.buffer_, nullptr)),
      pending_(std::move(other.pending_)) {}

// Frees the current handles by running the destructor, then move-constructs in place; the
// self-check keeps an object from destroying what it is about to take over.
Weights& Weights::operator=(Weights&& other) noexcept {
  if (this != &other) {
    this->~Weights();
    new (this) Weights(std::move(other));
  }
  return *this;
}

Weights::~Weights() {
  if (buffer_) ggml_backend_buffer_free(buffer_);
  if (ctx_) ggml_free(ctx_);
}

// Answers from the open file, so it gives false for every name once load has released it.
bool Weights::has(std::string_view name) const { return file_ && file_->find(name) != nullptr; }

std::optional<std::vector<int64_t>> Weights::shape_of(std::string_view name) const {
  if (!file_) return std::nullopt;
  const auto* t = file_->find(name);
  if (!t) return std::nullopt;
  return t->shape;
}

// Checks the file's tensor and creates an empty one for it; the values arrive in load. The
// returned tensor belongs to this object's context.
Result<ggml_tensor*> Weights::take(std::string_view name, std::vector<int64_t> shape, Precision precision) {
  if (!file_) return fail("the weights are already loaded");
  const auto* source = file_->find(name);
  if (!source) return fail("missing tensor " + std::string(name));
  if (without_trailing_ones(source->shape, shape.size()) != shape)
    return fail("tensor " + std::string(name) + " has shape " + shape_text(source->shape) + ", expected " +
                shape_text(shape));
  switch (source->dtype) {
    case safetensors::Dtype::F32:
    case safetensors::Dtype::F16:
    case safetensors::Dtype::BF16:
    case safetensors::Dtype::F64:
      break;
    default:
      return fail("tensor " + std::string(name) + " holds " + std::string(safetensors::dtype_name(source->dtype)) +
                  ", not floats");
  }
  // Must come before the dimensions are copied below, because ggml tensors have at most four axes
  // and `ne` has four slots.
  if (shape.empty() || shape.size() > 4) return fail("tensor " + std::string(name) + " has an unusable rank");
  for (int64_t d : shape)
    if (d <= 0) return fail("tensor " + std::string(name) + " is empty");
  // Half precision needs at least two axes, so biases and norm scales stay 32-bit even when f16 is
  // asked for.
  const ggml_type type = precision == Precision::f16 && shape.size() >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  int64_t ne[4] = {1, 1, 1, 1};
  // Reverses the axis order: a kernel of shape [320, 4, 3, 3] gives ne = {3, 3, 4, 320}. Unused
  // slots stay 1.
  for (size_t i = 0; i < shape.size(); ++i) ne[i] = shape[shape.size() - 1 - i];
  ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(shape.size()), ne);
  if (t == nullptr) return fail("out of memory");
  // ggml names have a fixed size, so long ones are cut; lookups use the file's full name and are
  // unaffected.
  ggml_set_name(t, std::string(name).substr(0, GGML_MAX_NAME - 1).c_str());
  pending_.push_back({source, t});
  return t;
}

// Each tensor passes through 32-bit floats whatever its stored type, is checked for non-finite
// values, and is then narrowed if its target is F16. The two scratch vectors are reused from
// tensor to tensor.
Status Weights::load() {
  if (!file_) return fail("the weights are already loaded");
  if (!pending_.empty()) {
    buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, ggml_backend_cpu_buffer_type());
    if (buffer_ == nullptr) return fail("out of memory for the weights");
    std::vector<float> values;
    std::vector<ggml_fp16_t> halves;
    for (const auto& p : pending_) {
      values.resize(static_cast<size_t>(p.source->elements()));
      QM_TRY_VOID(safetensors::copy_f32(*p.source, values));
      QM_TRY_VOID(safetensors::check_finite(p.source->name, values));
      if (p.tensor->type == GGML_TYPE_F16) {
        halves.resize(values.size());
        ggml_fp32_to_fp16_row(values.data(), halves.data(), static_cast<int64_t>(values.size()));
        ggml_backend_tensor_set(p.tensor, halves.data(), 0, halves.size() * sizeof(ggml_fp16_t));
      } else {
        ggml_backend_tensor_set(p.tensor, values.data(), 0, values.size() * sizeof(float));
      }
    }
  }
  // The pending entries point into the file, so they are cleared before it is released. From here
  // on take and load fail with "already loaded".
  pending_.clear();
  file_.reset();
  return ok();
}

GraphRun::GraphRun() {
  ggml_init_params params{};
  params.mem_size = ggml_tensor_overhead() * kMaxNodes + ggml_graph_overhead_custom(kMaxNodes, false);
  params.mem_buffer = nullptr;
  params.no_alloc = true;
  ctx_ = ggml_init(params);
}

GraphRun::~GraphRun() {
  if (ctx_) ggml_free(ctx_);
}

// The context holds no data, so the values are kept as bytes until compute has allocated the
// graph. The input flag makes ggml place the tensor so that its memory isn't reused before it is
// read.
ggml_tensor* GraphRun::input_f32(std::vector<float> values, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx_, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
  ggml_set_input(t);
  std::vector<std::byte> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  inputs_.push_back({t, std::move(bytes)});
  return t;
}

ggml_tensor* GraphRun::input_i32(std::vector<int32_t> values, int64_t ne0) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, ne0);
  ggml_set_input(t);
  std::vector<std::byte> bytes(values.size() * sizeof(int32_t));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  inputs_.push_back({t, std::move(bytes)});
  return t;
}

// The order is fixed: build the graph, allocate it, write the inputs, run, then copy the result
// out before the allocator frees its memory on return. Each input must feed `out`, because the
// allocator gives memory just to tensors in the graph.
Result<std::vector<float>> GraphRun::compute(ggml_tensor* out) {
  if (ctx_ == nullptr) return fail("out of memory");
  // The result is read back as one flat run of 32-bit floats, so another type is cast and a
  // permuted or strided view is made contiguous first.
  if (out->type != GGML_TYPE_F32) out = ggml_cast(ctx_, out, GGML_TYPE_F32);
  if (!ggml_is_contiguous(out)) out = ggml_cont(ctx_, out);
  // Marks the result so that the allocator doesn't hand its memory to another node.
  ggml_set_output(out);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx_, kMaxNodes, false);
  ggml_build_forward_expand(graph, out);

  std::unique_ptr<ggml_gallocr, decltype(&ggml_gallocr_free)> allocr(
      ggml_gallocr_new(ggml_backend_cpu_buffer_type()), ggml_gallocr_free);
  if (!allocr || !ggml_gallocr_alloc_graph(allocr.get(), graph)) return fail("out of memory for the computation");
  for (const auto& input : inputs_) {
    // Catches a value count that disagrees with the declared dimensions: 77 ids for ne0 = 77 are
    // 308 bytes on both sides.
    if (ggml_nbytes(input.tensor) != input.bytes.size()) return fail("an input does not match its tensor");
    ggml_backend_tensor_set(input.tensor, input.bytes.data(), 0, input.bytes.size());
  }
  QM_TRY(ggml_backend_t cpu, nn::cpu_backend(compute_threads()));
  std::unique_ptr<ggml_backend, decltype(&ggml_backend_free)> backend(cpu, ggml_backend_free);
  if (ggml_backend_graph_compute(backend.get(), graph) != GGML_STATUS_SUCCESS) return fail("the computation failed");
  std::vector<float> values(static_cast<size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, values.data(), 0, values.size() * sizeof(float));
  return values;
}

// Dilation is 1. A 3x3 kernel with padding 1 keeps a width of 64 at stride 1 and gives 32 at
// stride 2.
ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride, int padding) {
  ggml_tensor* y = ggml_conv_2d_direct(ctx, w, x, stride, stride, padding, padding, 1, 1);
  // Shaped [1, 1, C, 1], the bias broadcasts over width, height and batch.
  if (b) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
  return y;
}

// ggml's group norm has no learned parameters, so the per-channel scale and offset are applied
// afterwards, broadcast as [1, 1, C, 1].
ggml_tensor* group_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int groups, float eps) {
  ggml_tensor* y = ggml_group_norm(ctx, x, groups, eps);
  y = ggml_mul(ctx, y, ggml_reshape_4d(ctx, w, 1, 1, w->ne[0], 1));
  return ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
}

ggml_tensor* group_norm(ggml_context* ctx, ggml_tensor* x, const NormWeights& n, int groups, float eps) {
  return group_norm(ctx, x, n.w, n.b, groups, eps);
}
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, const NormWeights& n, float eps) {
  return layer_norm(ctx, x, n.w, n.b, eps);
}
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const LinearWeights& l) { return linear(ctx, x, l.w, l.b); }
ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* x, const LinearWeights& l, int stride, int padding) {
  return conv2d(ctx, x, l.w, l.b, stride, padding);
}

// Width runs fastest among the tokens: pixel (x, y) becomes token y * W + x, so 64 x 64 x 320
// gives 4096 tokens of width 320. The permuted view must be made contiguous before it can be
// reshaped.
ggml_tensor* to_tokens(ggml_context* ctx, ggml_tensor* x) {
  const int64_t w = x->ne[0], h = x->ne[1], c = x->ne[2], n = x->ne[3];
  ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [C, W, H, N]
  return ggml_reshape_3d(ctx, t, c, w * h, n);
}

// Inverse of to_tokens; width * height must equal the token count, or ggml aborts in the reshape.
ggml_tensor* from_tokens(ggml_context* ctx, ggml_tensor* x, int64_t width, int64_t height) {
  const int64_t c = x->ne[0], n = x->ne[2];
  ggml_tensor* t = ggml_reshape_4d(ctx, ggml_cont(ctx, x), c, width, height, n);
  return ggml_cont(ctx, ggml_permute(ctx, t, 2, 0, 1, 3));  // [W, H, C, N]
}

// Stops at the first gap, so indices 0, 1 and 3 count as 2. Call it before Weights::load, while
// names can still be looked up.
int count_indexed(const Weights& weights, const std::string& prefix, const std::string& suffix) {
  int n = 0;
  while (weights.has(prefix + std::to_string(n) + suffix)) ++n;
  return n;
}

Result<NormWeights> take_norm(Weights& weights, const std::string& name, int64_t channels) {
  NormWeights n;
  QM_TRY(n.w, weights.take(name + ".weight", {channels}));
  QM_TRY(n.b, weights.take(name + ".bias", {channels}));
  return n;
}

Result<LinearWeights> take_linear(Weights& weights, const std::string& name, int64_t in, int64_t out, bool bias,
                                  Precision precision) {
  LinearWeights l;
  QM_TRY(l.w, weights.take(name + ".weight", {out, in}, precision));
  if (bias) {
    QM_TRY(l.b, weights.take(name + ".bias", {out}));
  }
  return l;
}

// Checks the kernel as square and requires a bias, unlike take_linear, where the bias is optional
// and `b` otherwise stays null.
Result<LinearWeights> take_conv(Weights& weights, const std::string& name, int64_t in, int64_t out, int64_t kernel,
                                Precision precision) {
  LinearWeights l;
  QM_TRY(l.w, weights.take(name + ".weight", {out, in, kernel, kernel}, precision));
  QM_TRY(l.b, weights.take(name + ".bias", {out}));
  return l;
}

// Lets a layer's width come from the file; the remaining axes are checked when the weight itself
// is taken.
Result<int64_t> leading_dim(const Weights& weights, const std::string& name) {
  auto shape = weights.shape_of(name);
  if (!shape || shape->empty()) return fail("missing tensor " + name);
  return (*shape)[0];
}

Status check_groups(int64_t channels, const std::string& where) {
  if (channels % kNormGroups != 0)
    return fail(where + " has " + std::to_string(channels) + " channels, not a multiple of " +
                std::to_string(kNormGroups));
  return ok();
}

// The output width comes from conv1, and the later layers must agree with it. `p` is put directly
// before the layer names, so it must carry its own trailing separator.
Result<ResBlock> take_resblock(Weights& w, const std::string& p, int64_t in, std::optional<int64_t> time_width,
                               Precision precision) {
  ResBlock r;
  QM_TRY(r.out, leading_dim(w, p + "conv1.weight"));
  QM_TRY_VOID(check_groups(in, p + "norm1"));
  QM_TRY_VOID(check_groups(r.out, p + "norm2"));
  QM_TRY(r.norm1, take_norm(w, p + "norm1", in));
  QM_TRY(r.conv1, take_conv(w, p + "conv1", in, r.out, 3, precision));
  if (time_width) {
    QM_TRY(r.time, take_linear(w, p + "time_emb_proj", *time_width, r.out, true, precision));
  }
  QM_TRY(r.norm2, take_norm(w, p + "norm2", r.out));
  QM_TRY(r.conv2, take_conv(w, p + "conv2", r.out, r.out, 3, precision));
  if (w.has(p + "conv_shortcut.weight")) {
    QM_TRY(r.shortcut, take_conv(w, p + "conv_shortcut", in, r.out, 1, precision));
  } else if (in != r.out) {
    // Without a shortcut the input is added unchanged, which needs equal widths; a block going
    // from 320 to 640 channels is therefore refused here instead of aborting in the graph.
    return fail("missing tensor " + p + "conv_shortcut.weight");
  }
  return r;
}

ggml_tensor* resblock(ggml_context* ctx, const ResBlock& r, ggml_tensor* x, ggml_tensor* temb, float eps) {
  ggml_tensor* h = conv2d(ctx, ggml_silu(ctx, group_norm(ctx, x, r.norm1, kNormGroups, eps)), r.conv1, 1, 1);
  if (r.time && temb) {
    ggml_tensor* t = linear(ctx, temb, *r.time);  // [C, 1] or [C, N]
    // As [1, 1, C, N] the projection adds one value per channel to all pixels; N = 1 is shared by
    // the whole batch.
    h = ggml_add(ctx, h, ggml_reshape_4d(ctx, t, 1, 1, t->ne[0], t->ne[1]));
  }
  h = conv2d(ctx, ggml_silu(ctx, group_norm(ctx, h, r.norm2, kNormGroups, eps)), r.conv2, 1, 1);
  return ggml_add(ctx, r.shortcut ? conv2d(ctx, x, *r.shortcut, 1, 0) : x, h);
}

}  // namespace qm::local_image
