// PyTorch checkpoint files ("model.ckpt"): a zip archive whose "data.pkl" member is a pickled
// dictionary of tensors and whose "data/<key>" members hold the raw storages.
//
// The reader is strict on purpose. Pickle is a small program, so it is never run as one: the opcodes
// a state dictionary needs are interpreted here, and the only names the file may mention are the
// dictionary type, the tensor rebuild functions and the storage types. Anything else is refused
// before it could mean anything. Zip members must be stored uncompressed, as torch writes them, and
// every range is checked against the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::local_mesh {

enum class StorageType : uint8_t { f32, f16, bf16, f64, i64, i32 };

struct CheckpointTensor {
  std::string name;
  StorageType type = StorageType::f32;
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;  // in elements
  int64_t offset = 0;           // in elements, into the storage
  std::span<const std::byte> storage;

  int64_t elements() const;
  // The elements its storage holds: fewer than elements() only for a view that repeats them (a
  // stride of 0, or strides that overlap).
  int64_t stored_elements() const;
};

class Checkpoint {
 public:
  // Maps the file and reads its pickle; the top-level dictionary's tensor members are kept in file
  // order (other members are passed over).
  static Result<Checkpoint> open(const std::filesystem::path& path);

  const std::vector<CheckpointTensor>& tensors() const { return tensors_; }

 private:
  struct Mapping;
  std::shared_ptr<const Mapping> mapping_;
  std::vector<CheckpointTensor> tensors_;
};

// The tensor's elements in row-major order as 32-bit floats, written to `out` (which must hold
// elements() floats).
Status checkpoint_tensor_to_f32(const CheckpointTensor& tensor, std::span<float> out);

}  // namespace qm::local_mesh
