// A small layer over ggml for the in-process networks: weights taken by name from the safetensors file
// (with their shapes checked), and graphs whose intermediate tensors share one allocation and run on
// the CPU in 32-bit floats.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "safetensors/safetensors.h"

struct ggml_context;
struct ggml_tensor;
struct ggml_cgraph;

namespace qm::nn {

// A torch shape as "[a, b, c]" for messages; a negative size (any size, in an expected shape) as "?".
std::string shape_text(const std::vector<int64_t>& shape);

// The threads a graph runs on: the machine's hardware threads.
int compute_threads();

// The weights of one model file. 32-bit float tensors are used where the file is mapped; others are
// widened to 32 bits once, at load. A tensor holding a value that is not a finite number is refused
// when it is asked for (safetensors::check_finite). Every tensor handed out keeps its torch shape
// reversed (ggml order: the last torch axis first).
class Weights {
 public:
  static Result<std::unique_ptr<Weights>> open(const std::filesystem::path& path);
  static Result<std::unique_ptr<Weights>> from(safetensors::File file);
  ~Weights();
  Weights(const Weights&) = delete;
  Weights& operator=(const Weights&) = delete;

  bool has(std::string_view name) const;
  // The tensor with this torch shape; "missing tensor <name>" or "tensor <name> has shape [..], expected [..]".
  Result<ggml_tensor*> get(std::string_view name, std::initializer_list<int64_t> torch_shape);
  // The torch shape of a tensor in the file, or "missing tensor <name>".
  Result<std::vector<int64_t>> shape(std::string_view name) const;
  // The values as floats (a copy), shape checked as `get` does.
  Result<std::vector<float>> values(std::string_view name, std::initializer_list<int64_t> torch_shape) const;
  // A tensor of the given torch shape made from values computed at load (a folded weight norm, say).
  ggml_tensor* make(std::vector<float> values, std::initializer_list<int64_t> torch_shape);
  ggml_tensor* make(std::vector<float> values, const std::vector<int64_t>& torch_shape);

 private:
  explicit Weights(safetensors::File file);
  Status check_shape(std::string_view name, const safetensors::Tensor& t, std::initializer_list<int64_t> shape) const;

  safetensors::File file_;
  ggml_context* ctx_ = nullptr;
  std::deque<std::vector<float>> owned_;
};

// One graph: build its nodes with ctx(), point inputs at host memory with input(), then compute().
class Graph {
 public:
  explicit Graph(size_t max_nodes = 8192);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  ggml_context* ctx() const { return ctx_; }
  // A tensor whose data is the caller's memory (kept alive by the caller until compute() returns).
  ggml_tensor* input_f32(const float* data, std::initializer_list<int64_t> ne);
  ggml_tensor* input_i32(const int32_t* data, int64_t n);
  // Adds the node (and what it needs) to the graph; nodes run in the order they were added.
  void expand(ggml_tensor* node);
  // Allocates the intermediates and runs the graph.
  Status compute();

 private:
  ggml_context* ctx_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  struct Alloc;
  std::unique_ptr<Alloc> alloc_;
};

// A contiguous result's values.
std::vector<float> read_f32(const ggml_tensor* t);

// Layers shared by the networks. Activations are [features, positions] unless said otherwise.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b = nullptr);
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);
ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps);
// Multi-head attention: q [hd*heads, n_q], k and v [hd*kv_heads, n_k]; heads a multiple of kv_heads
// (consecutive query heads share one key/value head). `bias` is added to the scores ([n_k, n_q,
// heads]); `causal_past` >= 0 hides keys after query i + causal_past. Gives [hd*heads, n_q].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t head_dim,
                       int64_t heads, int64_t kv_heads, float scale, ggml_tensor* bias, int causal_past);
// Multi-head attention over a batch with every head its own keys and values: q [D, n_q, B], k and v
// [D, n_k, B], D = heads x head width; scores scaled by 1/sqrt(head width); `causal` hides keys
// after each query's own position. Gives [D, n_q, B].
ggml_tensor* attention_batched(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int heads,
                               bool causal);
// Convolutions over [T, C] signals (time first), in 32-bit floats. `w` is the torch kernel [Cout, Cin, K]
// as ggml holds it ([K, Cin, Cout]), `b` [Cout]. A "same" convolution pads (K - 1) * dilation / 2 each
// side (K odd), so the length stays T.
ggml_tensor* conv1d_same(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int dilation);
// The transposed convolution with `stride` and `padding` cut from each side of the full output,
// keeping T * stride samples; `w` is the torch kernel [Cin, Cout, K] as ggml holds it ([K, Cout, Cin]).
ggml_tensor* conv_transpose1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride,
                              int padding);
// GELU in its tanh approximation, 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))), computed in 32-bit
// floats (ggml_gelu reads a half-precision table and drifts from it by up to a few thousandths).
ggml_tensor* gelu_tanh(ggml_context* ctx, ggml_tensor* x);
// The "quick" GELU, x sigmoid(1.702 x), in 32-bit floats (ggml_gelu_quick reads a half-precision table).
ggml_tensor* gelu_quick(ggml_context* ctx, ggml_tensor* x);
// Activation by its configuration name ("relu", "gelu", "gelu_new", "silu", ...); nullptr when unknown.
ggml_tensor* activation(ggml_context* ctx, ggml_tensor* x, std::string_view name);
bool known_activation(std::string_view name);

}  // namespace qm::nn
