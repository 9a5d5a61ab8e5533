// The header of a GGUF file, read with bounds before llama.cpp's reader sees it.
//
// llama.cpp's GGUF reader trusts the counts a file states as far as the file is long: a sparse file
// of a few GiB that claims an array of a billion entries makes it allocate and read gigabytes, and a
// header of millions of keys or tensor names costs it quadratic time. So the header is walked here
// first, without allocating from any count: every key/value pair and tensor description is checked
// against the file's length and the limits below, and only the header's bytes (up to where the
// tensor data begins) are read. llama.cpp's reader then parses those bytes from memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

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

// The header's bytes after a complete walk; or why the file is refused ("not a GGUF file",
// "GGUF header cut short", "GGUF header claims ...", ...).
Result<std::string> read_gguf_header(const std::filesystem::path& path, const GgufHeaderLimits& limits = {});

struct GgufFree {
  void operator()(gguf_context* ctx) const;
};
using GgufContext = std::unique_ptr<gguf_context, GgufFree>;

// llama.cpp's reader, metadata only, over header bytes that read_gguf_header returned; null when it
// refuses them.
GgufContext parse_gguf_header(const std::string& header);

// read_gguf_header and parse_gguf_header together: null when either refuses the file.
GgufContext open_gguf_metadata(const std::filesystem::path& path);

}  // namespace qm::local_ai::hardware
