// A decision model can arrive as one GGUF that holds both the language model and its
// classification head ("cls.output.weight", "cls.output.bias"). The in-process decision needs two
// files instead: a GGUF llama.cpp loads as an ordinary model, and the pointer-head safetensors file.
// The split reads the combined file with the program's own GGUF reader (padding and offsets as the
// file gives them), decodes only the two head tensors and streams every other tensor's bytes, with
// the padding that followed it, into the new model file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qm::shell {
class PathResolver;
}

namespace qm::local_ai::tavik_file {

// The first `n` values of a head tensor of GGML type `type` (F32, F16, BF16 or Q8_0) as floats;
// "Tavik head tensor is truncated" when the bytes hold fewer, or the type is refused.
Result<std::vector<float>> decode_head_tensor(uint32_t type, std::string_view bytes, uint64_t n);

// Writes the head file to `head_out` first, then the model file to `model_out`. Either may be left
// half-written on failure; callers write to temporary names (see tavik_prepare_task).
Status split_tavik_gguf(const std::filesystem::path& source, const std::filesystem::path& model_out,
                        const std::filesystem::path& head_out);

// The split inside `folder` through "<name>.part" files renamed into place (head, then model); the
// source is deleted after success and kept after any failure, with both part files removed.
Status tavik_prepare_task(const std::filesystem::path& folder, const std::string& source_file,
                          const std::string& model_file, const std::string& head_file);

// Command body for "local_ai_tavik_prepare": checks the names, resolves the models folder, splits.
// Blocking; run it on the blocking pool.
Status local_ai_tavik_prepare(const shell::PathResolver& paths, const std::string& source_file,
                              const std::string& model_file, const std::string& head_file);

// Command body for "local_ai_tavik_ready": both names valid and both regular files in the models
// folder (the head is not looked at when the model is missing).
Result<bool> local_ai_tavik_ready(const shell::PathResolver& paths, const std::string& model_file,
                                  const std::string& head_file);

}  // namespace qm::local_ai::tavik_file
