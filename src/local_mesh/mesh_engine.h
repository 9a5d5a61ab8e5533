// The image-to-3D network: a vision-transformer image encoder, a triplane token set refined by a
// transformer that attends to the image tokens, an upsampler to three 64 × 64 feature planes, and
// a small decoder from the features sampled at a 3D point to a density and a colour. All of it in
// 32-bit floats on the CPU, on ggml.
//
// This header stays light (no ggml): the engine state includes it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "local_mesh/mesh.h"

namespace qm::local_mesh {

// The weights on the CPU device (the tensor library's context, buffer and backend).
struct MeshWeights;

struct MeshEngine {
  // The one model this engine loads; kept for the model commands that compare ids.
  std::string model_id = "triposr";
  std::shared_ptr<MeshWeights> weights;
  // The encoder's patch position embeddings resampled to 32 × 32: 1024 rows of the encoder width.
  std::vector<float> position_table;
};

// Three planes, each plane_side² texels × channels features (texel = row × side + column).
struct Triplanes {
  uint32_t side = 64;
  uint32_t channels = 40;
  std::array<std::vector<float>, 3> planes;
};

// Fails with the reader's text, a shape error, or "the model file is incomplete (no <key>); delete
// it and download it again".
Result<MeshEngine> load_mesh_engine(const std::filesystem::path& checkpoint);

// `picture` is 3 × 512 × 512 floats, channel-major, 0 … 1. Progress "encode" before every encoder
// layer and backbone block and once at the end; "cancelled" when the flag is seen set before one.
Result<Triplanes> encode_triplanes(const MeshEngine& engine, const std::vector<float>& picture,
                                   const std::atomic<bool>& cancel, const ProgressFn& progress);

// Density and colour at n points (n × 3 floats in the box -0.87 … 0.87).
Result<FieldValues> decode_field(const MeshEngine& engine, const Triplanes& planes, const std::vector<float>& points);

// extract_mesh_from over decode_field.
Result<Mesh> extract_mesh(const MeshEngine& engine, const Triplanes& planes, uint32_t n,
                          const std::atomic<bool>& cancel, const ProgressFn& progress);

// ---- helpers whose numbers can be checked by hand ----

// Cubic-convolution tap weights for a fraction t (a = -0.75).
std::array<float, 4> cubic_weights(float t, float a = -0.75f);

// A g × g grid of `width`-wide rows resampled to out × out by cubic convolution (row-major).
std::vector<float> resample_grid(const float* grid, size_t g, size_t width, size_t out);

// The sum of the bilinear samples of one plane at (u, v) in -1 … 1 (zero outside the plane), for
// each of `count` points; `features` receives count × channels floats.
void sample_plane(const std::vector<float>& plane, uint32_t side, uint32_t channels, const float* u, const float* v,
                  size_t stride, size_t count, float* features, size_t feature_stride);

// The pixel coordinate of u in -1 … 1 on a plane of `side` texels, half-pixel centres.
float plane_pixel_coord(float u, uint32_t side);

}  // namespace qm::local_mesh
