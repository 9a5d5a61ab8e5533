// The loaded image engine. Kept light: the engine state, and through it the application's state
// list, include this header; the networks are complete only in the engine's sources.
#pragma once

#include <memory>
#include <string>

#include "local_image/config.h"

namespace qm::hf_tokenizer {
class Tokenizer;
}

namespace qm::local_image {

class ClipTextModel;
class UNet;
class Vae;

// Everything one model id needs, on the CPU: the configuration, the tokenizer shared by both text
// encoders, the text encoder(s), the UNet and the autoencoder. Dropping it frees the weights.
struct ImageEngine {
  PipelineConfig config;
  std::unique_ptr<hf_tokenizer::Tokenizer> tokenizer;
  std::unique_ptr<ClipTextModel> clip;
  std::unique_ptr<ClipTextModel> clip2;  // only in the SDXL-Turbo configuration
  std::unique_ptr<UNet> unet;
  std::unique_ptr<Vae> vae;
  std::string model_id;
  bool sd15 = false;

  ImageEngine();
  ImageEngine(ImageEngine&&) noexcept;
  ImageEngine& operator=(ImageEngine&&) noexcept;
  ~ImageEngine();
};

}  // namespace qm::local_image
