// Mesh extraction and the "TMSH" result format.
//
// The density of the reconstructed object is sampled on an N × N × N grid over the box
// -0.87 … 0.87, a surface-nets pass puts one vertex in every cell the iso-surface (density 25)
// crosses and one quad across every grid edge it crosses, the triangles are turned outwards, every
// vertex is coloured by the network and the axes change so that the engine's third axis becomes the
// second: (x, y, z) -> (x, z, -y).
//
// TMSH (little-endian, no padding): "TMSH", u32 V, u32 F, V × (f32 x, y, z), V × (u8 r, g, b),
// F × (u32 a, b, c). Exactly 12 + 15V + 12F bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::local_mesh {

inline constexpr float kIsoLevel = 25.0f;
inline constexpr float kBoxHalf = 0.87f;
inline constexpr float kBoxSide = 1.74f;
inline constexpr size_t kQueryChunk = 524'288;
inline constexpr uint32_t kNoVertex = 0xFFFFFFFFu;

// What the network answers for n query points: n densities and n × 3 colours (0 … 1).
struct FieldValues {
  std::vector<float> density;
  std::vector<float> colour;
};
// Points are n × 3 floats (x, y, z).
using FieldFn = std::function<Result<FieldValues>(const std::vector<float>& points)>;
// Stage name and the run's overall fraction.
using ProgressFn = std::function<void(std::string_view stage, float fraction)>;

struct Mesh {
  std::vector<float> positions;   // V × 3
  std::vector<uint8_t> colours;   // V × 3
  std::vector<uint32_t> triangles;  // F × 3
  size_t vertex_count() const { return positions.size() / 3; }
  size_t triangle_count() const { return triangles.size() / 3; }
};

// The world coordinate of grid index `index` on a grid of n points per axis.
float grid_coord(float index, uint32_t n);

// The surface-nets pass over a density grid (index (i × N + j) × N + k): vertices in grid units
// and triangles as made (not yet oriented). No triangle gives an empty mesh.
Mesh surface_nets(const std::vector<float>& density, uint32_t n);

// The whole extraction over a field: density queries, surface, world positions, orientation,
// colours and the axis change. Fails "cancelled", "no object was found in that picture", or with
// the field's own text.
Result<Mesh> extract_mesh_from(const FieldFn& field, uint32_t n, const std::atomic<bool>& cancel,
                               const ProgressFn& progress);

std::string write_tmsh(const Mesh& mesh);

}  // namespace qm::local_mesh
