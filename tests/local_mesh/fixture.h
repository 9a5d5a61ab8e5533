// Tiny image-to-3D checkpoints made by the tests: a zip archive in torch's layout with a pickle the
// way torch writes a state dictionary, and random weights with the network's names at small widths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::local_mesh::test {

struct TensorData {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
};

struct ZipMember {
  std::string name;
  std::string bytes;
  bool deflated = false;  // marks the member compressed (the bytes are stored as given)
  bool no_crc = false;    // records 0 as its checksum, as torch does when told not to compute one
};

// Pickle fragments, torch style (protocol 2).
namespace pickle {
std::string proto();
std::string unicode(const std::string& text);
std::string global(const std::string& module, const std::string& name);
std::string integer(int64_t v);
std::string tuple(const std::vector<std::string>& items);
std::string stop();
// `_rebuild_tensor_v2(storage, offset, shape, stride, False, OrderedDict())` over storage `key`.
std::string tensor(const std::string& key, int64_t numel, int64_t offset, const std::vector<int64_t>& shape,
                   const std::vector<int64_t>& stride, const std::string& storage_type = "FloatStorage");
// An OrderedDict of (name pickle, value pickle) pairs; with `metadata`, the "_metadata" state
// torch attaches is built onto it.
std::string ordered_dict(const std::vector<std::pair<std::string, std::string>>& items, bool metadata = false);
}  // namespace pickle

std::string floats_bytes(const std::vector<float>& values);

// Writes the members as a zip archive starting `lead` bytes into the file (a hole before it).
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members, uint64_t lead = 0);

// A whole checkpoint: "archive/data.pkl", "archive/data/<i>" per tensor, "archive/byteorder".
void write_checkpoint(const std::filesystem::path& path, const std::vector<TensorData>& tensors, uint64_t lead = 0);

struct TinyOptions {
  uint32_t seed = 1;
  int64_t enc = 64;  // encoder width (one head)
  int encoder_layers = 1;
  int64_t tokens = 64;  // triplane token channels
  int64_t inner = 64;
  int blocks = 1;
  int64_t plane = 8;
  int64_t hidden = 16;
  // Decoder output 0 is this bias plus a random sum, so that about one point in a hundred lies
  // inside (density above 25 means an output above ln 25 + 1 = 4.22): small meshes, quickly made.
  float density_bias = 1.42f;
  bool pooler = false;
};
std::vector<TensorData> tiny_mesh_weights(const TinyOptions& options = {});

// An RGBA picture as PNG file bytes.
std::string png_bytes(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba);

// Puts the checkpoint far enough into a sparse file that the run counts it as completely downloaded.
inline constexpr uint64_t kCompleteLead = 1'677'300'000;

}  // namespace qm::local_mesh::test
