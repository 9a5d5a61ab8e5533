// The PaddleOCR-VL network on ggml, in 32-bit floats on the processor: the vision encoder (patch
// embedding, learned position embeddings resized to the picture's grid, two-axis rotary positions,
// transformer layers), the projector that merges neighbouring patches into one placeholder token
// each, and the language decoder (grouped-query attention with three-axis rotary positions, gated
// feed-forward, output head) decoding greedily with a key/value cache.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "safetensors/safetensors.h"

struct ggml_context;
struct ggml_tensor;

namespace qm::local_ocr::paddle {

// The dimensions the network is built with, from the model's "config.json".
struct VisionDims {
  int64_t hidden = 0;
  int64_t intermediate = 0;
  int64_t heads = 0;
  int64_t layers = 0;
  int64_t merge = 1;
  float eps = 1e-6f;
  std::string act = "gelu_pytorch_tanh";

  int64_t head_dim() const { return hidden / heads; }
};

struct TextDims {
  int64_t hidden = 0;
  int64_t intermediate = 0;
  int64_t heads = 0;
  int64_t kv_heads = 0;
  int64_t head_dim = 0;
  int64_t layers = 0;
  int64_t vocab = 0;
  float eps = 1e-5f;
  float rope_theta = 500000.0f;
  // Rotary pairs given to the time, row and column positions (the fourth is unused).
  std::array<int, 4> sections{};
  bool tied_output = false;
};

struct NetDims {
  VisionDims vision;
  TextDims text;
};

// Reads the dimensions from the configuration's text (the decoder's at the top level or under
// "text_config", the encoder's under "vision_config"), checking that they fit together.
Result<NetDims> parse_net_dims(std::string_view config_text);

// Rotary positions of the vision encoder for a grid of patches in row-major order: four blocks of
// `rows * cols` ids, the rows, the columns, then the rows and columns again (unused by the rotation).
std::vector<int32_t> vision_rope_positions(int64_t rows, int64_t cols);

// Rotary positions of the decoder for a prompt (four blocks of `ids.size()` ids: time, row, column,
// unused). Text tokens take their running position on all three axes; the run of image tokens that
// starts at position s takes (s, s + row, s + column) over the merged grid, and the text after it
// continues from s + max(rows, cols). Also gives the next free position.
struct PromptPositions {
  std::vector<int32_t> ids;
  int32_t next = 0;
};
PromptPositions prompt_rope_positions(std::span<const int64_t> ids, int64_t image_token, int64_t merged_rows,
                                      int64_t merged_cols);

// Patches of a 3 x H x W channel-major picture, row-major over the grid, each patch's values in
// (channel, row, column) order: [3 * 14 * 14, rows * cols] as ggml sees it.
std::vector<float> patchify(std::span<const float> pixels, int64_t height, int64_t width, int64_t patch);

// Bilinear resize (half-pixel centres, edges clamped) of a side x side grid of `dim`-wide vectors to
// rows x cols, row-major.
std::vector<float> resize_positions(std::span<const float> table, int64_t side, int64_t dim, int64_t rows,
                                    int64_t cols);

// Merges each merge x merge block of a [dim, cols, rows] grid into one [dim * merge * merge] vector:
// blocks in row-major order, inside a block the patches row by row. cols and rows are multiples of merge.
ggml_tensor* merge_patches(ggml_context* ctx, ggml_tensor* x, int64_t cols, int64_t rows, int64_t merge);

// Rotates queries or keys ([head_dim * heads, n]) by the vision encoder's positions: pair (i,
// i + head_dim / 2) turns by row * f(i) for i below head_dim / 4 and by column * f(i - head_dim / 4)
// above, f(k) = 10000^(-4k / head_dim).
ggml_tensor* vision_rotary(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int64_t head_dim,
                           int64_t heads);
// Rotates by the decoder's three-axis positions: pair (k, k + head_dim / 2) turns by p * theta^(-2k /
// head_dim), p the time position for the first sections[0] pairs, then the row, then the column.
ggml_tensor* text_rotary(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int64_t head_dim, int64_t heads,
                         const std::array<int, 4>& sections, float theta);

class Network {
 public:
  // Takes every weight by its published name with the shape the dimensions give; "missing tensor
  // <name>" or "tensor <name> has shape [..], expected [..]" otherwise.
  static Result<std::unique_ptr<Network>> build(const NetDims& dims, safetensors::File weights);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  const NetDims& dims() const { return dims_; }

  // The placeholder embeddings of a picture: [merged tokens, text hidden] row-major. `pixels` is the
  // 3 x H x W picture; H and W are multiples of 14 * merge.
  Result<std::vector<float>> encode_picture(std::span<const float> pixels, int64_t height, int64_t width) const;

  // Greedy decoding: the prompt (its image tokens replaced in order by `picture`), then at most
  // `limit` tokens, stopping after `end_token`. Gives the generated ids (with the end token when met).
  Result<std::vector<int64_t>> generate(std::span<const int64_t> prompt, int64_t image_token,
                                        std::span<const float> picture, int64_t merged_rows, int64_t merged_cols,
                                        uint32_t limit, int64_t end_token) const;

 private:
  struct Impl;
  Network(NetDims dims, std::unique_ptr<Impl> impl);
  NetDims dims_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::local_ocr::paddle
