// Damages a model file the way a bad download or a broken training run would: one value of one tensor
// replaced (a NaN, an infinity), the rest of the file written again as it was (names, shapes, dtypes).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "safetensors/safetensors.h"

namespace qm::test {

// Rewrites `path` with value `index` of tensor `name` (or of the first float tensor when `name` is
// empty) set to `value`; gives the damaged tensor's name.
inline std::string poison_tensor(const std::filesystem::path& path, const std::string& name, float value,
                                 size_t index = 0) {
  auto file = safetensors::File::open(path);
  EXPECT_TRUE(file.ok()) << path << ": " << file.message();
  if (!file.ok()) return {};
  std::vector<safetensors::Named> tensors;
  std::string poisoned;
  for (const auto& [tensor_name, tensor] : file->tensors()) {
    auto values = safetensors::to_f32(tensor);
    EXPECT_TRUE(values.ok()) << tensor_name;
    if (!values.ok()) return {};
    const bool target = name.empty() ? poisoned.empty() : tensor_name == name;
    if (target && index < values->size()) {
      (*values)[index] = value;
      poisoned = tensor_name;
    }
    const auto dtype = tensor.dtype == safetensors::Dtype::F64 ? safetensors::Dtype::F32 : tensor.dtype;
    tensors.push_back({tensor_name, tensor.shape, std::move(values).value(), dtype});
  }
  EXPECT_FALSE(poisoned.empty()) << "no tensor " << name << " in " << path;
  const std::map<std::string, std::string> metadata = file->metadata();
  file = fail("closed");  // unmap before the file is replaced
  const auto written = safetensors::write(path, tensors, metadata);
  EXPECT_TRUE(written.ok()) << written.message();
  return poisoned;
}

}  // namespace qm::test
