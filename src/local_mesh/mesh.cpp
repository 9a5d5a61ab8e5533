/*
 * Turns a density field into a coloured triangle mesh and packs it as bytes. extract_mesh_from
 * queries the field chunk by chunk into one grid, hands that to surface_nets, and then works on
 * the returned mesh in place. The order of its later steps matters: positions go from grid units
 * to box units before the volume test and the colour queries, and the axes are changed last,
 * because the field is asked in its own axes.
 */
#include "local_mesh/mesh.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace qm::local_mesh {

namespace {

// Corner numbers are bit sets: bit 0 steps along i, bit 1 along j, bit 2 along k, so corner 5 is
// (1, 0, 1). Each pair differs in exactly one bit, which makes it a cube edge.
constexpr std::array<std::array<int, 2>, 12> kEdges{{{0, 1}, {2, 3}, {4, 5}, {6, 7},  // first axis
                                                      {0, 2}, {1, 3}, {4, 6}, {5, 7},  // second
                                                      {0, 4}, {1, 5}, {2, 6}, {3, 7}}};  // third

Error cancelled() { return fail("cancelled"); }
Error no_object() { return fail("no object was found in that picture"); }

// Shifting out the low byte first gives little-endian output on any host: 0x01020304 is written as
// 04 03 02 01.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// Index 0 maps to -0.87 and n - 1 to 0.87; n must be at least 2. The index is a float because
// surface vertices lie between grid points.
float grid_coord(float index, uint32_t n) { return index * kBoxSide / static_cast<float>(n - 1) + (-kBoxHalf); }

// Works in two passes: the first gives each crossed cell a vertex number, the second joins those
// numbers into quads, so all cells must be numbered before any edge is visited.
Mesh surface_nets(const std::vector<float>& density, uint32_t n) {
  Mesh mesh;
  const size_t N = n;
  const size_t M = N - 1;
  auto grid_density = [&](size_t i, size_t j, size_t k) { return density[(i * N + j) * N + k]; };
  auto inside = [&](size_t i, size_t j, size_t k) { return grid_density(i, j, k) > kIsoLevel; };

  std::vector<uint32_t> cells(M * M * M, kNoVertex);
  uint32_t vertices = 0;
  for (size_t i = 0; i < M; ++i) {
    for (size_t j = 0; j < M; ++j) {
      for (size_t k = 0; k < M; ++k) {
        std::array<float, 8> d;
        int in = 0;
        for (int c = 0; c < 8; ++c) {
          d[c] = grid_density(i + (c & 1), j + ((c >> 1) & 1), k + (c >> 2));
          if (d[c] > kIsoLevel) ++in;
        }
        // A cell with all corners on one side has no surface in it and keeps kNoVertex.
        if (in == 0 || in == 8) continue;
        float sx = 0, sy = 0, sz = 0;
        int count = 0;
        for (const auto& [a, b] : kEdges) {
          if ((d[a] > kIsoLevel) == (d[b] > kIsoLevel)) continue;
          // Linear crossing point along the edge: densities 20 and 45 give t = 5 / 25 = 0.2. The
          // ends lie on different sides of the level, so they differ and the divisor is not zero.
          const float t = (kIsoLevel - d[a]) / (d[b] - d[a]);
          const float ax = float(a & 1), ay = float((a >> 1) & 1), az = float(a >> 2);
          const float bx = float(b & 1), by = float((b >> 1) & 1), bz = float(b >> 2);
          sx += ax + t * (bx - ax);
          sy += ay + t * (by - ay);
          sz += az + t * (bz - az);
          ++count;
        }
        cells[(i * M + j) * M + k] = vertices++;
        // The vertex is the mean of the cell's edge crossings, added to the cell's lowest corner.
        mesh.positions.push_back(float(i) + sx / float(count));
        mesh.positions.push_back(float(j) + sy / float(count));
        mesh.positions.push_back(float(k) + sz / float(count));
      }
    }
  }

  // The cell reached from grid point p by stepping back `du` along axis u and `dv` along axis v.
  auto cell_vertex = [&](const std::array<size_t, 3>& p, int u, int v, size_t du, size_t dv) {
    std::array<size_t, 3> c = p;
    c[u] -= du;
    c[v] -= dv;
    return cells[(c[0] * M + c[1]) * M + c[2]];
  };
  for (size_t i = 0; i < N; ++i) {
    for (size_t j = 0; j < N; ++j) {
      for (size_t k = 0; k < N; ++k) {
        const std::array<size_t, 3> p{i, j, k};
        const bool p_in = inside(i, j, k);
        for (int a = 0; a < 3; ++a) {
          std::array<size_t, 3> q = p;
          if (++q[a] >= N) continue;
          if (p_in == inside(q[0], q[1], q[2])) continue;
          const int u = (a + 1) % 3, v = (a + 2) % 3;
          // A quad needs the four cells around its edge. Edges lying on the grid's outer faces
          // lack some of them and are passed over, so a surface reaching the box side stays open
          // there.
          if (p[u] < 1 || p[u] > N - 2 || p[v] < 1 || p[v] > N - 2 || p[a] > N - 2) continue;
          const uint32_t A = cell_vertex(p, u, v, 1, 1), B = cell_vertex(p, u, v, 0, 1), C = cell_vertex(p, u, v, 0, 0),
                         D = cell_vertex(p, u, v, 1, 0);
          if (A == kNoVertex || B == kNoVertex || C == kNoVertex || D == kNoVertex) continue;
          // The quad A, B, C, D is split along A–C. Swapping the order when p is outside gives
          // neighbouring quads the same facing, so one flip of the whole mesh can correct it
          // later.
          const std::array<uint32_t, 6> tris = p_in ? std::array<uint32_t, 6>{A, B, C, A, C, D}
                                                    : std::array<uint32_t, 6>{A, C, B, A, D, C};
          mesh.triangles.insert(mesh.triangles.end(), tris.begin(), tris.end());
        }
      }
    }
  }
  return mesh;
}

Result<Mesh> extract_mesh_from(const FieldFn& field, uint32_t n, const std::atomic<bool>& cancel,
                               const ProgressFn& progress) {
  const size_t N = n;
  const size_t total = N * N * N;
  std::vector<float> density;
  density.reserve(total);
  std::vector<float> points;
  // At n = 128 there are 2,097,152 points in four chunks, reported as 0.5, 0.6, 0.7 and 0.8.
  for (size_t s = 0; s < total; s += kQueryChunk) {
    if (cancel.load()) return cancelled();
    progress("field", static_cast<float>(0.5 + 0.4 * static_cast<double>(s) / static_cast<double>(total)));
    const size_t c = std::min(kQueryChunk, total - s);
    points.resize(c * 3);
    for (size_t l = 0; l < c; ++l) {
      // Undoes the index (i × N + j) × N + k that surface_nets reads: for N = 64, g = 4161 is the
      // point (1, 1, 1).
      const size_t g = s + l;
      points[l * 3 + 0] = grid_coord(static_cast<float>(g / (N * N)), n);
      points[l * 3 + 1] = grid_coord(static_cast<float>((g / N) % N), n);
      points[l * 3 + 2] = grid_coord(static_cast<float>(g % N), n);
    }
    QM_TRY(FieldValues values, field(points));
    // A short or long answer would shift every later density to the wrong grid point.
    if (values.density.size() != c) return fail("the field answered the wrong number of densities");
    density.insert(density.end(), values.density.begin(), values.density.end());
  }

  if (cancel.load()) return cancelled();
  progress("mesh", 0.9f);
  Mesh mesh = surface_nets(density, n);
  // Frees the grid before the colour queries; at n = 256 it takes 64 MiB.
  density = {};
  if (mesh.triangles.empty()) return no_object();

  for (float& c : mesh.positions) c = grid_coord(c, n);

  // Outwards: a negative signed volume means the triangles face in.
  double volume = 0.0;
  const auto& pos = mesh.positions;
  for (size_t t = 0; t < mesh.triangles.size(); t += 3) {
    const float* a = &pos[mesh.triangles[t] * 3];
    const float* b = &pos[mesh.triangles[t + 1] * 3];
    const float* c = &pos[mesh.triangles[t + 2] * 3];
    const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const float e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const float cross[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
    // Signed volume of the tetrahedron from the origin to this triangle; its sign follows the
    // winding.
    const float term = (a[0] * cross[0] + a[1] * cross[1] + a[2] * cross[2]) / 6.0f;
    volume += term;
  }
  if (static_cast<float>(volume) < 0.0f)
    for (size_t t = 0; t < mesh.triangles.size(); t += 3) std::swap(mesh.triangles[t + 1], mesh.triangles[t + 2]);

  const size_t V = mesh.vertex_count();
  mesh.colours.reserve(V * 3);
  for (size_t s = 0; s < V; s += kQueryChunk) {
    if (cancel.load()) return cancelled();
    progress("colour", static_cast<float>(0.95 + 0.05 * static_cast<double>(s) / static_cast<double>(std::max<size_t>(V, 1))));
    const size_t c = std::min(kQueryChunk, V - s);
    points.assign(mesh.positions.begin() + static_cast<std::ptrdiff_t>(s * 3),
                  mesh.positions.begin() + static_cast<std::ptrdiff_t>((s + c) * 3));
    QM_TRY(FieldValues values, field(points));
    if (values.colour.size() != c * 3) return fail("the field answered the wrong number of colours");
    for (float v : values.colour) {
      const float byte = std::round(255.0f * v);
      // Rounds and limits to a byte: 0.5 gives 128, 1.2 gives 255, and NaN gives 0, since
      // converting it would be undefined.
      mesh.colours.push_back(std::isnan(byte) ? 0 : static_cast<uint8_t>(std::clamp(byte, 0.0f, 255.0f)));
    }
  }

  // (1, 2, 3) becomes (1, 3, -2). This is a rotation, not a mirroring, so the outward winding
  // survives.
  for (size_t v = 0; v < V; ++v) {
    float* p = &mesh.positions[v * 3];
    const float y = p[1];
    p[1] = p[2];
    p[2] = -y;
  }
  return mesh;
}

std::string write_tmsh(const Mesh& mesh) {
  const auto V = static_cast<uint32_t>(mesh.vertex_count());
  const auto F = static_cast<uint32_t>(mesh.triangle_count());
  std::string out;
  // One triangle with three vertices takes 12 + 45 + 12 = 69 bytes. The layout relies on colours
  // holding three bytes per vertex.
  out.reserve(12 + 15 * size_t(V) + 12 * size_t(F));
  out.append("TMSH");
  put_u32(out, V);
  put_u32(out, F);
  for (float f : mesh.positions) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_u32(out, bits);
  }
  out.append(reinterpret_cast<const char*>(mesh.colours.data()), mesh.colours.size());
  for (uint32_t i : mesh.triangles) put_u32(out, i);
  return out;
}

}  // namespace qm::local_mesh
