// The ggml plumbing shared by the three networks: weights read from a safetensors file into a CPU
// buffer with their shapes checked, one-shot graph runs, and the layers they are made of.
//
// Tensors follow ggml's order, the reverse of PyTorch's: a PyTorch [N, C, H, W] activation is
// ggml [W, H, C, N], a [out, in] linear weight is ggml [in, out]. Every shape a graph will meet is
// checked when the weights are read, because a ggml shape mismatch aborts the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ggml_kit/ggml_kit.h"
#include "safetensors/safetensors.h"

struct ggml_context;
struct ggml_tensor;
struct ggml_backend_buffer;

namespace qm::local_image {

// Worker threads for one graph: the machine's hardware threads, unless set otherwise.
int compute_threads();
// 0 returns to the hardware count. Tests on a crowded machine run one thread: many threads that
// spin at every node's barrier while other processes hold the cores make a run many times slower.
void set_compute_threads(int threads);

// The format a weight is kept in.
enum class Precision { f32, f16 };

// One network's weights. Tensors are declared with the shape the network needs (PyTorch order),
// then `load` allocates them on the CPU and copies (and converts) the file's values in.
class Weights {
 public:
  static Result<Weights> open(const std::filesystem::path& path);
  Weights(Weights&&) noexcept;
  Weights& operator=(Weights&&) noexcept;
  ~Weights();

  bool has(std::string_view name) const;
  // The file's shape of a tensor (PyTorch order), or none.
  std::optional<std::vector<int64_t>> shape_of(std::string_view name) const;
  // Declares a tensor of exactly this shape. Matrices and kernels take `precision`; vectors are
  // always 32-bit. Trailing 1-sized axes in the file beyond the requested rank are accepted (a 1x1
  // convolution stored where a linear layer is wanted).
  Result<ggml_tensor*> take(std::string_view name, std::vector<int64_t> shape, Precision precision = Precision::f32);
  // Allocates and fills every declared tensor; the file is released afterwards.
  Status load();

 private:
  Weights() = default;
  struct Pending {
    const safetensors::Tensor* source;
    ggml_tensor* tensor;
  };
  std::unique_ptr<safetensors::File> file_;
  ggml_context* ctx_ = nullptr;
  ggml_backend_buffer* buffer_ = nullptr;
  std::vector<Pending> pending_;
};

// One graph built on a fresh context and run once on the CPU.
class GraphRun {
 public:
  GraphRun();
  ~GraphRun();
  GraphRun(const GraphRun&) = delete;
  GraphRun& operator=(const GraphRun&) = delete;

  ggml_context* ctx() const { return ctx_; }
  // An input tensor holding a copy of `values` (ggml order of dims).
  ggml_tensor* input_f32(std::vector<float> values, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1);
  ggml_tensor* input_i32(std::vector<int32_t> values, int64_t ne0);
  // Runs the graph that ends in `out` and gives its values.
  Result<std::vector<float>> compute(ggml_tensor* out);

 private:
  struct Input {
    ggml_tensor* tensor;
    std::vector<std::byte> bytes;
  };
  ggml_context* ctx_ = nullptr;
  std::vector<Input> inputs_;
};

// Layers; linear and layer norm are the shared ones.
using nn::layer_norm;
using nn::linear;
ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride, int padding);
ggml_tensor* group_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int groups, float eps);
// [W, H, C, N] -> [C, W*H, N] and back.
ggml_tensor* to_tokens(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* from_tokens(ggml_context* ctx, ggml_tensor* x, int64_t width, int64_t height);
// Multi-head scaled dot-product attention is the shared one.
using nn::attention_batched;

// Shape helpers for the load-time checks.
using nn::shape_text;
// Counts consecutive indices i = 0, 1, ... for which `prefix + i + suffix` names a tensor.
int count_indexed(const Weights& weights, const std::string& prefix, const std::string& suffix);

struct NormWeights {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
};
struct LinearWeights {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;  // may be absent
};

Result<NormWeights> take_norm(Weights& weights, const std::string& name, int64_t channels);
// A linear layer [out, in]; `bias` false reads no bias.
Result<LinearWeights> take_linear(Weights& weights, const std::string& name, int64_t in, int64_t out, bool bias,
                                  Precision precision);
// A convolution [out, in, k, k] with its bias.
Result<LinearWeights> take_conv(Weights& weights, const std::string& name, int64_t in, int64_t out, int64_t kernel,
                                Precision precision);

// The normalisation groups of every group norm in the UNet and the autoencoder.
inline constexpr int kNormGroups = 32;

// The first (output) axis of a weight, or "missing tensor <name>".
Result<int64_t> leading_dim(const Weights& weights, const std::string& name);
// "<where> has N channels, not a multiple of 32" unless the channels split into the groups.
Status check_groups(int64_t channels, const std::string& where);

// A residual block: group norm, SiLU, 3x3 convolution, (plus the projected time embedding in the
// UNet), group norm, SiLU, 3x3 convolution, added to the input (through a 1x1 convolution when the
// width changes).
struct ResBlock {
  NormWeights norm1, norm2;
  LinearWeights conv1, conv2;
  std::optional<LinearWeights> time;
  std::optional<LinearWeights> shortcut;
  int64_t out = 0;
};
// `time_width` present reads "<prefix>time_emb_proj".
Result<ResBlock> take_resblock(Weights& weights, const std::string& prefix, int64_t in,
                               std::optional<int64_t> time_width, Precision precision);
// `temb` ([T, 1], or [T, N] one per picture; already through SiLU) is used when the block has a time
// projection.
ggml_tensor* resblock(ggml_context* ctx, const ResBlock& r, ggml_tensor* x, ggml_tensor* temb, float eps);

ggml_tensor* group_norm(ggml_context* ctx, ggml_tensor* x, const NormWeights& n, int groups, float eps);
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, const NormWeights& n, float eps);
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const LinearWeights& l);
ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* x, const LinearWeights& l, int stride, int padding);

}  // namespace qm::local_image
