// A model file's GGUF header as the loader will take it.
//
// The program's GGUF reader reads it, held to the limits below so a header can cost only so much
// (a sparse file of a few GiB can claim an array of half a billion values, or millions of keys),
// and then the rules llama.cpp applies when it loads a model are checked, so that facts are never
// given for a file the loader would refuse.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.h"
#include "core/unique_fd.h"
#include "local_ai/gguf/gguf_reader.h"

namespace qm::local_ai::hardware {

// Published models need a few MiB of header (their vocabulary and merges) and stay well below the
// counts; their vocabularies and merges stay below 1 Mi strings.
inline constexpr gguf::GgufLimits kModelHeaderLimits{.max_header_bytes = 64ull << 20,
                                                     .max_key_values = 16384,
                                                     .max_tensors = 65536,
                                                     .max_array_strings = 4ull << 20,
                                                     .require_utf8 = false};

struct ModelHeader {
  UniqueFd file;  // the file the header was read from, for reading what it points at
  uint64_t file_bytes = 0;
  uint64_t alignment = gguf::kGgufDefaultAlignment;
  gguf::GgufMetadata metadata;
  gguf::GgufTensors tensors;
};

// The header, or why it is refused ("not a GGUF file", the reader's texts, or a rule of the loader's).
Result<ModelHeader> read_model_header(const std::filesystem::path& path,
                                      const gguf::GgufLimits& limits = kModelHeaderLimits);

// The header's length in bytes (up to the aligned start of the tensor data), or why it is refused.
Result<uint64_t> check_gguf_header(const std::filesystem::path& path, const gguf::GgufLimits& limits = kModelHeaderLimits);

// Bytes of a tensor's own data (without padding), for a tensor the loader's rules accepted.
uint64_t tensor_data_bytes(const gguf::GgufTensorInfo& tensor);

}  // namespace qm::local_ai::hardware
