// Safetensors weight files: an 8-byte little-endian header length, a JSON header naming each tensor's
// dtype, shape and byte range, then the tensor bytes. Model files run to gigabytes, so the reader maps
// the file and hands out views; every range and shape is checked against the file before a view is
// given, so a truncated download or a lying header is refused instead of read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace qm::safetensors {

enum class Dtype : uint8_t { F64, F32, F16, BF16, I64, I32, I16, I8, U8, BOOL };

// Bytes per element.
size_t dtype_size(Dtype dtype);
std::string_view dtype_name(Dtype dtype);

struct Tensor {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<int64_t> shape;
  std::span<const std::byte> bytes;

  int64_t elements() const;
};

class File {
 public:
  // Maps and checks the file: header length within the file and at most 100 MB, the header a JSON
  // object, every tensor's dtype known, its range inside the data and of the size its shape needs.
  static Result<File> open(const std::filesystem::path& path);
  // Reads from bytes held in memory (a small upload, a test); the bytes are copied.
  static Result<File> parse(std::span<const std::byte> bytes);
  // Reads bytes the caller keeps alive and unchanged for the File's life (a large upload being
  // checked); nothing is copied.
  static Result<File> view(std::span<const std::byte> bytes);

  const Tensor* find(std::string_view name) const;
  // In name order.
  const std::map<std::string, Tensor, std::less<>>& tensors() const { return tensors_; }
  // The "__metadata__" member: text values only.
  const std::map<std::string, std::string>& metadata() const { return metadata_; }

 private:
  struct Mapping;
  static Result<File> from(std::shared_ptr<const Mapping> mapping);

  std::shared_ptr<const Mapping> mapping_;
  std::map<std::string, Tensor, std::less<>> tensors_;
  std::map<std::string, std::string> metadata_;
};

// The tensor's elements as 32-bit floats (F32, F16 and BF16; F64 narrowed); other dtypes fail.
Result<std::vector<float>> to_f32(const Tensor& tensor);
// Fails with "tensor <name> holds values that are not finite numbers" when a value is NaN or infinite:
// a damaged checkpoint is named where it is read rather than turned into a black picture or silence.
Status check_finite(std::string_view name, std::span<const float> values);
// Copies into `out`, which must hold tensor.elements() floats.
Status copy_f32(const Tensor& tensor, std::span<float> out);

// A tensor to write. Values are given as floats and stored in `dtype` (F32, F16 or BF16).
struct Named {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
  Dtype dtype = Dtype::F32;
};

// The file's bytes: header (tensors in name order, data aligned as written) then data.
Result<std::string> serialize(const std::vector<Named>& tensors,
                              const std::map<std::string, std::string>& metadata = {});
// Writes the file atomically.
Status write(const std::filesystem::path& path, const std::vector<Named>& tensors,
             const std::map<std::string, std::string>& metadata = {});

}  // namespace qm::safetensors
