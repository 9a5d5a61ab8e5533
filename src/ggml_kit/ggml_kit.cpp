/*
 * Runs neural networks on ggml: weights come from a safetensors file, the layer functions chain
 * tensors into a graph, and the results are copied out as floats. The ggml contexts hold only
 * tensor descriptions; weights and inputs point at memory kept elsewhere, and compute() finds room
 * for the rest. The order is therefore to make the inputs and layers, expand each wanted output,
 * compute, and then read, with the weights and input buffers alive until compute() returns. Weight
 * shapes are given in torch order and reversed for ggml, whose first dimension is the innermost.
 */
#include "ggml_kit/ggml_kit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "ggml_kit/backends.h"

namespace qm::nn {

namespace {

// Multiply-adds below which a graph runs on one thread.
constexpr double kParallelWork = 4e6;

// This thread's CPU back end, made on first use and kept for the thread's life (its work buffer is
// reused from one graph to the next).
Result<ggml_backend_t> thread_backend() {
  struct Held {
    ggml_backend_t backend = nullptr;
    ~Held() {
      if (backend) ggml_backend_free(backend);
    }
  };
  // One back end per thread means that graphs computed on different threads never share a work
  // buffer or a thread count.
  thread_local Held held;
  // After a failure the pointer is still null, so the next graph on this thread tries again. The
  // single thread is only a start: compute() sets the count before each run.
  if (held.backend == nullptr) {
    QM_TRY(held.backend, cpu_backend(1));
  }
  return held.backend;
}

ggml_tensor* new_tensor(ggml_context* ctx, ggml_type type, const std::vector<int64_t>& torch_shape) {
  // Torch {256, 80} becomes ne {80, 256, 1, 1}. At most four dimensions fit, and an empty shape (a
  // scalar) becomes one dimension of length 1.
  int64_t ne[4] = {1, 1, 1, 1};
  const size_t dims = torch_shape.size();
  for (size_t i = 0; i < dims; ++i) ne[i] = torch_shape[dims - 1 - i];
  return ggml_new_tensor(ctx, type, static_cast<int>(std::max<size_t>(dims, 1)), ne);
}

}  // namespace

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    // A negative length prints as "?", so {-1, 80} gives "[?, 80]".
    out += shape[i] < 0 ? std::string("?") : std::to_string(shape[i]);
  }
  return out + "]";
}

int compute_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may give 0 when the count is unknown, which becomes 1; 96 becomes 64.
  return static_cast<int>(std::clamp(n, 1u, 64u));
}

// ---- Weights ----

Weights::Weights(safetensors::File file) : file_(std::move(file)) {
  ggml_init_params params{};
  // Room for one description per tensor in the file and 256 more. Each get() or make() takes a new
  // one, even for a name asked for before.
  params.mem_size = (file_.tensors().size() + 256) * ggml_tensor_overhead();
  // With no_alloc ggml reserves no room for values; get() and make() set each data pointer
  // themselves.
  params.no_alloc = true;
  ctx_ = ggml_init(params);
}

Weights::~Weights() {
  if (ctx_) ggml_free(ctx_);
}

Result<std::unique_ptr<Weights>> Weights::open(const std::filesystem::path& path) {
  QM_TRY(safetensors::File file, safetensors::File::open(path));
  return from(std::move(file));
}

Result<std::unique_ptr<Weights>> Weights::from(safetensors::File file) {
  std::unique_ptr<Weights> w(new Weights(std::move(file)));
  // The constructor cannot return an error, so a failed ggml_init() is caught here.
  if (w->ctx_ == nullptr) return fail("cannot set up the weights");
  return w;
}

bool Weights::has(std::string_view name) const { return file_.find(name) != nullptr; }

Result<std::vector<int64_t>> Weights::shape(std::string_view name) const {
  const safetensors::Tensor* t = file_.find(name);
  if (t == nullptr) return fail("missing tensor " + std::string(name));
  return t->shape;
}

Status Weights::check_shape(std::string_view name, const safetensors::Tensor& t,
                            std::initializer_list<int64_t> shape) const {
  std::vector<int64_t> want(shape);
  if (t.shape != want)
    return fail("tensor " + std::string(name) + " has shape " + shape_text(t.shape) + ", expected " + shape_text(want));
  return ok();
}

Result<ggml_tensor*> Weights::get(std::string_view name, std::initializer_list<int64_t> torch_shape) {
  const safetensors::Tensor* t = file_.find(name);
  if (t == nullptr) return fail("missing tensor " + std::string(name));
  QM_TRY_VOID(check_shape(name, *t, torch_shape));
  // Floats that are already 32-bit and aligned are used in place, without a copy. Other types, and
  // data at an address that is not a multiple of alignof(float), go through to_f32() below.
  if (t->dtype == safetensors::Dtype::F32 && reinterpret_cast<uintptr_t>(t->bytes.data()) % alignof(float) == 0) {
    QM_TRY_VOID(safetensors::check_finite(
        name, std::span<const float>(reinterpret_cast<const float*>(t->bytes.data()), t->bytes.size() / sizeof(float))));
    ggml_tensor* out = new_tensor(ctx_, GGML_TYPE_F32, t->shape);
    // The mapping is read-only and outlives the tensor: graphs only read weights.
    out->data = const_cast<std::byte*>(t->bytes.data());
    // This tensor points into the file's bytes, so it must not be used after the Weights object is
    // gone.
    return out;
  }
  auto converted = safetensors::to_f32(*t);
  if (!converted) return fail("tensor " + std::string(name) + ": " + converted.message());
  QM_TRY_VOID(safetensors::check_finite(name, *converted));
  return make(std::move(converted.value()), t->shape);
}

// Gives the caller a copy of its own, for use outside a graph. It takes no room in the context and
// does not depend on the lifetime of the Weights.
Result<std::vector<float>> Weights::values(std::string_view name, std::initializer_list<int64_t> torch_shape) const {
  const safetensors::Tensor* t = file_.find(name);
  if (t == nullptr) return fail("missing tensor " + std::string(name));
  QM_TRY_VOID(check_shape(name, *t, torch_shape));
  auto converted = safetensors::to_f32(*t);
  if (!converted) return fail("tensor " + std::string(name) + ": " + converted.message());
  QM_TRY_VOID(safetensors::check_finite(name, *converted));
  return std::move(converted.value());
}

ggml_tensor* Weights::make(std::vector<float> values, std::initializer_list<int64_t> torch_shape) {
  return make(std::move(values), std::vector<int64_t>(torch_shape));
}

ggml_tensor* Weights::make(std::vector<float> values, const std::vector<int64_t>& torch_shape) {
  // The tensor points at the values held in owned_, so they must stay there unchanged while a
  // graph can read them. Their count must equal the product of the shape, 6 for {2, 3}.
  owned_.push_back(std::move(values));
  ggml_tensor* out = new_tensor(ctx_, GGML_TYPE_F32, torch_shape);
  out->data = owned_.back().data();
  return out;
}

// ---- Graph ----

struct Graph::Alloc {
  ggml_gallocr_t galloc = nullptr;
  ~Alloc() {
    if (galloc) ggml_gallocr_free(galloc);
  }
};

Graph::Graph(size_t max_nodes) : alloc_(std::make_unique<Alloc>()) {
  ggml_init_params params{};
  // max_nodes has to cover every tensor made in this context, inputs and views included, not only
  // the layers: linear() with a bias takes two, gelu_tanh() nine. The false means no room for
  // gradients.
  params.mem_size = ggml_tensor_overhead() * max_nodes + ggml_graph_overhead_custom(max_nodes, false);
  params.no_alloc = true;
  ctx_ = ggml_init(params);
  graph_ = ggml_new_graph_custom(ctx_, max_nodes, false);
}

Graph::~Graph() {
  // The allocator goes first, while the tensors it placed still exist.
  alloc_.reset();
  if (ctx_) ggml_free(ctx_);
}

// The dimensions are in ggml's order here, innermost first and at most four, unlike the torch
// shapes of Weights. The data is not copied, so the buffer must stay alive until compute() is
// done.
ggml_tensor* Graph::input_f32(const float* data, std::initializer_list<int64_t> ne) {
  int64_t dims[4] = {1, 1, 1, 1};
  int n = 0;
  for (int64_t d : ne) dims[n++] = d;
  ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_F32, n, dims);
  t->data = const_cast<float*>(data);
  return t;
}

ggml_tensor* Graph::input_i32(const int32_t* data, int64_t n) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, n);
  // A tensor whose data is already set is left alone by the graph allocator, which is how the
  // caller's buffer stays in use.
  t->data = const_cast<int32_t*>(data);
  return t;
}

// Adds the node and all it depends on. A tensor that no expanded node needs is not computed, so
// each output wants its own call.
void Graph::expand(ggml_tensor* node) { ggml_build_forward_expand(graph_, node); }

Status Graph::compute() {
  QM_TRY(ggml_backend_t backend, thread_backend());
  // Kept in alloc_ after the run, because the results live in its buffer until the Graph is
  // destroyed.
  alloc_->galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
  if (alloc_->galloc == nullptr || !ggml_gallocr_alloc_graph(alloc_->galloc, graph_))
    return fail("not enough memory for the network's working tensors");
  // Small graphs run on one thread: waking a crew of workers for each of a few thousand tiny steps costs
  // far more than the arithmetic, above all on a busy machine.
  double work = 0;
  // Estimates the work as elements produced, plus one dot product per element for the two heavy
  // operations. A 512 by 512 weight on one column gives 512 + 512 * 512 = 262,656 and stays on one
  // thread; on 100 columns it gives about 26 million and uses them all.
  for (int i = 0; i < ggml_graph_n_nodes(graph_); ++i) {
    const ggml_tensor* node = ggml_graph_node(graph_, i);
    work += static_cast<double>(ggml_nelements(node));
    if (node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_CONV_TRANSPOSE_1D)
      work += static_cast<double>(ggml_nelements(node)) * static_cast<double>(node->src[0]->ne[0]);
  }
  const int threads = work < kParallelWork ? 1 : compute_threads();
  // Set for every graph, since the back end is kept and would otherwise run with the count of the
  // graph before.
  set_cpu_threads(backend, threads);
  if (ggml_backend_graph_compute(backend, graph_) != GGML_STATUS_SUCCESS) return fail("the network's computation failed");
  return ok();
}

// Expects packed 32-bit floats and copies them, so the result outlives the Graph. Read tensors
// that no later node uses: the allocator may give the memory of a consumed one to another.
std::vector<float> read_f32(const ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  std::memcpy(out.data(), t->data, out.size() * sizeof(float));
  return out;
}

// ---- layers ----

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  // ggml_mul_mat takes dot products along the first dimension of both sides: w [in, out] and x
  // [in, n] give [out, n]. A torch weight {out, in}, once reversed, fits without a transpose.
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  // ggml_norm only brings each row along the first dimension to zero mean and unit variance; the
  // learned scale and shift are applied here.
  ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
  return b ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  // Unlike layer_norm(), the mean is not subtracted and there is no shift.
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t head_dim,
                       int64_t heads, int64_t kv_heads, float scale, ggml_tensor* bias, int causal_past) {
  // q is [head_dim * heads, n_q]; k and v are [head_dim * kv_heads, n_k].
  const int64_t n_q = q->ne[1];
  const int64_t n_k = k->ne[1];
  const size_t f = sizeof(float);
  ggml_tensor* q3 = ggml_permute(ctx, ggml_reshape_3d(ctx, q, head_dim, heads, n_q), 0, 2, 1, 3);
  // The view steps by k's own row stride, so k may itself be a view into a larger tensor. The
  // element step is that of 32-bit floats, so k and v must have that type.
  ggml_tensor* k3 = ggml_view_3d(ctx, k, head_dim, kv_heads, n_k, head_dim * f, k->nb[1], 0);
  ggml_tensor* v3 = ggml_view_3d(ctx, v, head_dim, kv_heads, n_k, head_dim * f, v->nb[1], 0);
  // With fewer key heads than query heads ggml repeats the key heads, so heads must be a multiple
  // of kv_heads: with 8 and 2, query heads 0 to 3 use key head 0.
  ggml_tensor* scores = ggml_mul_mat(ctx, ggml_permute(ctx, k3, 0, 2, 1, 3), q3);  // [n_k, n_q, heads]
  if (scale != 1.0f) scores = ggml_scale(ctx, scores, scale);
  if (bias) scores = ggml_add(ctx, scores, bias);
  // Masked scores become minus infinity before the softmax, which turns them into weight 0. With
  // causal_past 3 the first query sees keys 0 to 3 and the second 0 to 4; a negative value means
  // no mask.
  if (causal_past >= 0) scores = ggml_diag_mask_inf(ctx, scores, causal_past);
  scores = ggml_soft_max(ctx, scores);
  // The sum runs over the keys, so n_k must come first. ggml_mul_mat refuses a transposed first
  // operand, hence the packed copy.
  ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v3, 1, 2, 0, 3));  // [n_k, hd, kv_heads]
  ggml_tensor* out = ggml_mul_mat(ctx, v_t, scores);                     // [hd, n_q, heads]
  // The permuted result is not contiguous, and the reshape that joins the heads needs it to be.
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));              // [hd, heads, n_q]
  return ggml_reshape_2d(ctx, out, head_dim * heads, n_q);
}

ggml_tensor* attention_batched(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int heads,
                               bool causal) {
  // heads must divide the width: 512 with 8 heads gives d = 64, and the scores are then scaled by
  // 1 / 8.
  const int64_t d = q->ne[0] / heads;
  const int64_t nq = q->ne[1], nk = k->ne[1], batch = q->ne[2];
  // Reshaping needs contiguous tensors; a projection's output already is.
  const auto dense = [ctx](ggml_tensor* t) { return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t); };
  // [d, H, N, B] -> [d, N, H, B]
  ggml_tensor* qh = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, dense(q), d, heads, nq, batch), 0, 2, 1, 3));
  ggml_tensor* kh = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, dense(k), d, heads, nk, batch), 0, 2, 1, 3));
  // [d, H, Nk, B] -> [Nk, d, H, B]
  ggml_tensor* vh = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, dense(v), d, heads, nk, batch), 1, 2, 0, 3));
  ggml_tensor* kq = ggml_mul_mat(ctx, kh, qh);  // [Nk, Nq, H, B]
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  if (causal) {
    // The causal mask has to come between scaling and softmax, so the steps are separate here,
    // while the other branch lets ggml_soft_max_ext scale by itself. With offset 0, query i sees
    // keys 0 to i.
    kq = ggml_diag_mask_inf(ctx, ggml_scale(ctx, kq, scale), 0);
    kq = ggml_soft_max(ctx, kq);
  } else {
    kq = ggml_soft_max_ext(ctx, kq, nullptr, scale, 0.0f);
  }
  ggml_tensor* out = ggml_mul_mat(ctx, vh, kq);               // [d, Nq, H, B]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [d, H, Nq, B]
  return ggml_reshape_3d(ctx, out, d * heads, nq, batch);
}

ggml_tensor* conv1d_same(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int dilation) {
  // Keeps the length when (K - 1) * dilation is even: K = 7 with dilation 3 pads 9 on each side,
  // and the kernel's span takes the same 18 away.
  const int pad = static_cast<int>((w->ne[0] - 1) * dilation / 2);
  // the columns are built in 32-bit floats (ggml's own conv_1d would round them to 16 bits)
  ggml_tensor* cols = ggml_im2col(ctx, w, x, 1, 0, pad, 0, dilation, 0, false, GGML_TYPE_F32);  // [Cin*K, T]
  // The convolution becomes one matrix product: each column holds the Cin * K inputs under the
  // kernel at one time step, and w is flattened to one row per output channel.
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2]),
                                ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]));  // [T, Cout]
  // Shaped [1, Cout], the bias is repeated over all time steps.
  return ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, w->ne[2]));
}

ggml_tensor* conv_transpose1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride,
                              int padding) {
  const int64_t t_in = x->ne[0];
  const int64_t out = w->ne[1];
  ggml_tensor* full = ggml_conv_transpose_1d(ctx, w, x, stride, 0, 1);  // [(t_in - 1) * stride + K, Cout]
  // ggml's transposed convolution takes no padding, so it is cut off here: skip `padding` samples
  // and keep t_in * stride. With K = 16, stride 8, padding 4 and t_in = 10, the full length is 88
  // and samples 4 to 83 stay. This equals torch's result when K - stride is 2 * padding.
  ggml_tensor* y = ggml_view_2d(ctx, full, t_in * stride, out, full->nb[1], static_cast<size_t>(padding) * sizeof(float));
  return ggml_add(ctx, ggml_cont(ctx, y), ggml_reshape_2d(ctx, b, 1, out));
}

ggml_tensor* gelu_tanh(ggml_context* ctx, ggml_tensor* x) {
  constexpr float kSqrtTwoOverPi = 0.7978845608028654f;
  ggml_tensor* cube = ggml_mul(ctx, ggml_sqr(ctx, x), x);
  ggml_tensor* inner = ggml_scale(ctx, ggml_add(ctx, x, ggml_scale(ctx, cube, 0.044715f)), kSqrtTwoOverPi);
  ggml_tensor* half_x = ggml_scale(ctx, x, 0.5f);
  // Computes 0.5 * x * (1 + tanh(inner)) with the bracket multiplied out, so no tensor of ones is
  // needed. For x = 1 inner is about 0.834, its tanh 0.682, and the result 0.841.
  return ggml_add(ctx, half_x, ggml_mul(ctx, half_x, ggml_tanh(ctx, inner)));
}

ggml_tensor* gelu_quick(ggml_context* ctx, ggml_tensor* x) {
  // A cheaper curve close to GELU: x = 1 gives about 0.846. No name in activation() leads here,
  // not even "gelu_fast".
  return ggml_mul(ctx, x, ggml_sigmoid(ctx, ggml_scale(ctx, x, 1.702f)));
}

bool known_activation(std::string_view name) {
  // Must list the same names as activation(), which gives null for others; checking a name here
  // first avoids passing that null on to a layer.
  return name == "relu" || name == "gelu" || name == "gelu_new" || name == "gelu_pytorch_tanh" ||
         name == "gelu_fast" || name == "silu" || name == "swish";
}

ggml_tensor* activation(ggml_context* ctx, ggml_tensor* x, std::string_view name) {
  if (name == "relu") return ggml_relu(ctx, x);
  // Plain "gelu" is the exact form with erf; the names below it select the tanh approximation,
  // whose values differ slightly.
  if (name == "gelu") return ggml_gelu_erf(ctx, x);
  if (name == "gelu_new" || name == "gelu_pytorch_tanh" || name == "gelu_fast") return gelu_tanh(ctx, x);
  if (name == "silu" || name == "swish") return ggml_silu(ctx, x);
  return nullptr;
}

}  // namespace qm::nn
