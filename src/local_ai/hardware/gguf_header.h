// The header of a GGUF file, walked with bounds before llama.cpp's reader sees it.
//
// llama.cpp's GGUF reader trusts the counts a file states as far as the file is long: a sparse file
// of a few GiB that claims an array of half a billion 64-bit values makes it allocate and read 8 GB,
// and a header of millions of keys or tensor names costs it quadratic time. So the header is walked
// here first, without allocating or reading anything a count asks for: every key/value pair and
// tensor description is checked against the file's length and the limits below. llama.cpp's reader
// then parses the file with its reads held to the header the walk measured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/result.h"

struct gguf_context;

namespace qm::local_ai::hardware {

struct GgufHeaderLimits {
  // Bytes from the start of the file to the start of the tensor data. Published models need a few
  // MiB (their vocabulary and merges); llama.cpp holds roughly twice this while parsing.
  uint64_t max_header_bytes = 64ull << 20;
  uint64_t max_key_values = 16384;
  uint64_t max_tensors = 65536;
  // Strings in arrays, all arrays together. Each costs llama.cpp a string object of its own,
  // however short it is in the file; vocabularies and merges of published models stay below 1 Mi.
  uint64_t max_array_strings = 4ull << 20;
};

// The header's length in bytes (up to the aligned start of the tensor data) after a complete walk;
// or why the file is refused ("not a GGUF file", "GGUF header cut short", "GGUF header claims ...").
Result<uint64_t> check_gguf_header(const std::filesystem::path& path, const GgufHeaderLimits& limits = {});

struct GgufFree {
  void operator()(gguf_context* ctx) const;
};
using GgufContext = std::unique_ptr<gguf_context, GgufFree>;

// The walk, then llama.cpp's reader (metadata only) over the walked header; null when either
// refuses the file.
GgufContext open_gguf_metadata(const std::filesystem::path& path, const GgufHeaderLimits& limits = {});

}  // namespace qm::local_ai::hardware
