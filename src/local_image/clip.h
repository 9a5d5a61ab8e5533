// The CLIP text encoder (the published text model's layout: "text_model.embeddings...",
// "text_model.encoder.layers.<i>...", "text_model.final_layer_norm"), 32-bit floats. Width, depth,
// vocabulary and positions come from the weights; heads are width / 64.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "core/result.h"
#include "local_image/config.h"
#include "local_image/graph.h"

namespace qm::local_image {

class ClipTextModel {
 public:
  static Result<ClipTextModel> load(const std::filesystem::path& file, ClipActivation activation);

  int64_t width() const { return width_; }
  int64_t vocab() const { return vocab_; }
  int64_t positions() const { return positions_; }
  int layers() const { return static_cast<int>(layers_.size()); }

  // The last hidden state after the final layer norm for every position: tokens.size() x width
  // floats, position-major. Ids must lie inside the vocabulary.
  Result<std::vector<float>> forward(std::span<const int32_t> tokens) const;

  // What SDXL reads of an encoder: `hidden`, the penultimate layer's output (before the final layer
  // norm), tokens.size() x width floats, position-major; `pooled`, the last hidden state after the
  // final norm at the end token (the position of the largest id, the first of them), through the
  // text projection when the model has one (projection_width() floats).
  struct Penultimate {
    std::vector<float> hidden;
    std::vector<float> pooled;
  };
  Result<Penultimate> forward_penultimate(std::span<const int32_t> tokens) const;
  int64_t projection_width() const { return projection_ ? projection_width_ : width_; }

 private:
  struct Layer {
    NormWeights ln1, ln2;
    LinearWeights q, k, v, out, fc1, fc2;
  };
  Weights weights_;
  ClipActivation activation_ = ClipActivation::quick_gelu;
  int64_t width_ = 0, vocab_ = 0, positions_ = 0, intermediate_ = 0;
  int heads_ = 1;
  ggml_tensor* token_embedding_ = nullptr;
  ggml_tensor* position_embedding_ = nullptr;
  std::vector<Layer> layers_;
  NormWeights final_norm_;
  ggml_tensor* projection_ = nullptr;  // "text_projection.weight", [projection, width]
  int64_t projection_width_ = 0;

  Status check_tokens(std::span<const int32_t> tokens) const;
  // The token and position embeddings through the first `layers` layers: [width, n, 1].
  ggml_tensor* run_layers(GraphRun& run, std::span<const int32_t> tokens, size_t layers) const;

  explicit ClipTextModel(Weights weights) : weights_(std::move(weights)) {}
};

}  // namespace qm::local_image
