// Mesh extraction over fields whose surface is known (a single point, a sphere, a slab at the box's
// border), the progress and cancel points, colours and the TMSH layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "local_mesh/mesh.h"

namespace qm::local_mesh {
namespace {

using ::testing::ElementsAre;

struct Events {
  std::vector<std::pair<std::string, float>> all;
  ProgressFn fn() {
    return [this](std::string_view stage, float fraction) { all.emplace_back(std::string(stage), fraction); };
  }
  size_t count(std::string_view stage) const {
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const auto& e) { return e.first == stage; }));
  }
};

// A field from a density function of the world position; colour is a fixed value.
FieldFn field_of(std::function<float(float, float, float)> density, float colour = 0.25f) {
  return [density, colour](const std::vector<float>& p) -> Result<FieldValues> {
    FieldValues v;
    for (size_t i = 0; i < p.size(); i += 3) {
      v.density.push_back(density(p[i], p[i + 1], p[i + 2]));
      v.colour.insert(v.colour.end(), {colour, colour, colour});
    }
    return v;
  };
}

double signed_volume(const Mesh& m) {
  double volume = 0;
  for (size_t t = 0; t < m.triangles.size(); t += 3) {
    const float* a = &m.positions[m.triangles[t] * 3];
    const float* b = &m.positions[m.triangles[t + 1] * 3];
    const float* c = &m.positions[m.triangles[t + 2] * 3];
    volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0])) / 6.0;
  }
  return volume;
}

TEST(SurfaceNets, OneInsidePointMakesAClosedCube) {
  const uint32_t n = 6;
  std::vector<float> density(n * n * n, 0.0f);
  density[(3 * n + 2) * n + 3] = 100.0f;  // grid point (3, 2, 3)
  const Mesh m = surface_nets(density, n);
  EXPECT_EQ(m.vertex_count(), 8u);
  EXPECT_EQ(m.triangle_count(), 12u);
  // Each vertex sits where the three edges from the point cross 25 (t = 0.75 of the way out).
  for (size_t v = 0; v < 8; ++v) {
    for (int a = 0; a < 3; ++a) {
      const float centre = a == 1 ? 2.0f : 3.0f;
      const float c = m.positions[v * 3 + a];
      EXPECT_TRUE(std::fabs(c - centre) < 0.6f && std::fabs(c - centre) > 0.1f) << c;
    }
  }
  for (uint32_t index : m.triangles) EXPECT_LT(index, 8u);
}

TEST(SurfaceNets, EmptyFullAndBorderGrids) {
  const uint32_t n = 8;
  EXPECT_TRUE(surface_nets(std::vector<float>(n * n * n, 0.0f), n).triangles.empty());
  EXPECT_TRUE(surface_nets(std::vector<float>(n * n * n, 30.0f), n).triangles.empty());
  // Exactly 25 is outside.
  std::vector<float> level(n * n * n, 0.0f);
  level[(4 * n + 4) * n + 4] = 25.0f;
  EXPECT_TRUE(surface_nets(level, n).triangles.empty());
  // A slab on the first layer (i = 0) has quads only across its inner face: the box side is open.
  std::vector<float> slab(n * n * n, 0.0f);
  for (size_t j = 0; j < n; ++j)
    for (size_t k = 0; k < n; ++k) slab[(0 * n + j) * n + k] = 50.0f;
  const Mesh m = surface_nets(slab, n);
  // Quads across the edges (0, j, k)-(1, j, k) for j, k in 1 … n - 2.
  EXPECT_EQ(m.triangle_count(), size_t(2 * (n - 2) * (n - 2)));
}

TEST(ExtractMesh, SphereIsClosedOutwardAndInTheEnginesAxes) {
  // A ball of radius 0.5 around (0.1, 0.2, -0.1): the density is 25 on its surface.
  auto density = [](float x, float y, float z) {
    const float r = std::sqrt((x - 0.1f) * (x - 0.1f) + (y - 0.2f) * (y - 0.2f) + (z + 0.1f) * (z + 0.1f));
    return 25.0f * std::exp(-4.0f * (r - 0.5f));
  };
  std::atomic<bool> cancel{false};
  Events events;
  auto m = extract_mesh_from(field_of(density, 0.498f), 64, cancel, events.fn());
  ASSERT_TRUE(m) << m.message();
  ASSERT_GT(m->triangle_count(), 100u);
  EXPECT_GT(signed_volume(*m), 0.0);  // counter-clockwise from outside
  // Euler characteristic of a closed sphere: V - E + F = 2, with E = 3F / 2.
  EXPECT_EQ(int64_t(m->vertex_count()) - int64_t(m->triangle_count() * 3 / 2) + int64_t(m->triangle_count()), 2);
  // The axis change: (x, y, z) -> (x, z, -y), so the centre moves to (0.1, -0.1, -0.2).
  double cx = 0, cy = 0, cz = 0, worst = 0;
  for (size_t v = 0; v < m->vertex_count(); ++v) {
    cx += m->positions[v * 3];
    cy += m->positions[v * 3 + 1];
    cz += m->positions[v * 3 + 2];
  }
  cx /= m->vertex_count(), cy /= m->vertex_count(), cz /= m->vertex_count();
  EXPECT_NEAR(cx, 0.1, 0.02);
  EXPECT_NEAR(cy, -0.1, 0.02);
  EXPECT_NEAR(cz, -0.2, 0.02);
  for (size_t v = 0; v < m->vertex_count(); ++v) {
    const double r = std::hypot(m->positions[v * 3] - 0.1, m->positions[v * 3 + 1] + 0.1, m->positions[v * 3 + 2] + 0.2);
    worst = std::max(worst, std::fabs(r - 0.5));
  }
  EXPECT_LT(worst, 0.03);
  // 0.498 × 255 = 126.99 -> 127.
  for (uint8_t c : m->colours) ASSERT_EQ(c, 127);
  // One field chunk at N = 64, then the surface, then one colour chunk.
  ASSERT_EQ(events.all.size(), 3u);
  EXPECT_EQ(events.all[0], std::make_pair(std::string("field"), 0.5f));
  EXPECT_EQ(events.all[1], std::make_pair(std::string("mesh"), 0.9f));
  EXPECT_EQ(events.all[2], std::make_pair(std::string("colour"), 0.95f));
}

TEST(ExtractMesh, ColourBytesRoundHalvesAwayFromZero) {
  auto point = [](float x, float y, float z) { return std::fabs(x) + std::fabs(y) + std::fabs(z) < 0.1f ? 40.0f : 0.0f; };
  std::atomic<bool> cancel{false};
  const std::pair<float, uint8_t> cases[] = {{0.498f, 127}, {0.5f, 128}, {1.0f, 255}, {1.5f, 255}, {0.0f, 0}, {-0.2f, 0}};
  for (const auto& [colour, byte] : cases) {
    auto m = extract_mesh_from(field_of(point, colour), 64, cancel, [](std::string_view, float) {});
    ASSERT_TRUE(m) << m.message();
    EXPECT_EQ(m->colours.front(), byte) << colour;
  }
}

TEST(ExtractMesh, FieldChunksAtTheLargestGrid) {
  // N = 256: 32 chunks of 524,288 points; the answers are counted, not meshed (no object).
  std::atomic<bool> cancel{false};
  Events events;
  size_t calls = 0;
  FieldFn empty = [&](const std::vector<float>& p) -> Result<FieldValues> {
    ++calls;
    EXPECT_EQ(p.size(), kQueryChunk * 3);
    return FieldValues{std::vector<float>(p.size() / 3, 0.0f), {}};
  };
  auto m = extract_mesh_from(empty, 256, cancel, events.fn());
  EXPECT_EQ(m.message(), "no object was found in that picture");
  EXPECT_EQ(calls, 32u);
  ASSERT_EQ(events.count("field"), 32u);
  EXPECT_EQ(events.all[31].second, static_cast<float>(0.5 + 0.4 * 31.0 / 32.0));
  EXPECT_EQ(events.all.back().first, "mesh");
}

TEST(ExtractMesh, CancelAndFieldFailures) {
  auto ball = [](float x, float y, float z) { return x * x + y * y + z * z < 0.25f ? 40.0f : 0.0f; };
  std::atomic<bool> cancel{true};
  auto m = extract_mesh_from(field_of(ball), 64, cancel, [](std::string_view, float) {});
  EXPECT_EQ(m.message(), "cancelled");
  // Set while the surface is made: caught before the colours.
  cancel = false;
  auto late = extract_mesh_from(field_of(ball), 64, cancel, [&](std::string_view stage, float) {
    if (stage == "mesh") cancel = true;
  });
  EXPECT_EQ(late.message(), "cancelled");
  cancel = false;
  FieldFn broken = [](const std::vector<float>&) -> Result<FieldValues> { return fail("missing weight decoder.layers.4.weight"); };
  EXPECT_EQ(extract_mesh_from(broken, 64, cancel, [](std::string_view, float) {}).message(),
            "missing weight decoder.layers.4.weight");
  EXPECT_EQ(extract_mesh_from(field_of([](float, float, float) { return 30.0f; }), 64, cancel,
                              [](std::string_view, float) {})
                .message(),
            "no object was found in that picture");
}

TEST(Tmsh, LayoutIsExact) {
  Mesh m;
  m.positions = {1.0f, -2.0f, 0.5f, 0.0f, 0.0f, 3.25f};
  m.colours = {1, 2, 3, 250, 251, 252};
  m.triangles = {0, 1, 1};
  const std::string blob = write_tmsh(m);
  ASSERT_EQ(blob.size(), 12u + 15 * 2 + 12 * 1);
  EXPECT_EQ(blob.substr(0, 4), "TMSH");
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, blob.data() + at, 4);
    return v;
  };
  auto f32 = [&](size_t at) {
    float v;
    std::memcpy(&v, blob.data() + at, 4);
    return v;
  };
  EXPECT_EQ(u32(4), 2u);
  EXPECT_EQ(u32(8), 1u);
  EXPECT_EQ(f32(12), 1.0f);
  EXPECT_EQ(f32(16), -2.0f);
  EXPECT_EQ(f32(32), 3.25f);
  EXPECT_EQ(blob.substr(36, 6), std::string("\x01\x02\x03\xfa\xfb\xfc"));
  EXPECT_EQ(u32(42), 0u);
  EXPECT_EQ(u32(46), 1u);
  EXPECT_EQ(u32(50), 1u);
  // Little-endian on the wire whatever the machine.
  EXPECT_EQ(blob.substr(4, 4), std::string("\x02\x00\x00\x00", 4));
}

}  // namespace
}  // namespace qm::local_mesh
