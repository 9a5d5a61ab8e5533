// A tiny vision projector file for the multimodal library: a two-layer vision encoder on 28 x 28
// pictures (four 14-pixel patches) with a two-layer MLP projector into the text model's width, seeded
// random weights. Enough for the library to load it, tokenise a picture into four embeddings and
// evaluate them with a tiny text model.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qm::test {

struct TinyMmprojOptions {
  uint32_t seed = 11;
  uint32_t text_embd = 64;  // must equal the text model's n_embd
  uint32_t vision_embd = 32;
  uint32_t vision_ff = 64;
  uint32_t vision_heads = 2;
  uint32_t vision_layers = 2;
  bool vision = true;  // false: a projector that claims no vision encoder
};

// Writes the file; throws std::runtime_error when it cannot be written.
void write_tiny_mmproj(const std::filesystem::path& path, const TinyMmprojOptions& options = {});

}  // namespace qm::test
