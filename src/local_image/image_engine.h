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
// encoders, the text encoder(s), the UNet and the autoencoder. Dropping it frees the weights. The
// parts are held by shared pointers, whose deleters travel with them, so code that only holds the
// state (start-up, the unload and delete commands) needs none of the networks' definitions.
struct ImageEngine {
  PipelineConfig config;
  std::shared_ptr<const hf_tokenizer::Tokenizer> tokenizer;
  std::shared_ptr<const ClipTextModel> clip;
  std::shared_ptr<const ClipTextModel> clip2;  // only in the SDXL-Turbo configuration
  std::shared_ptr<const UNet> unet;
  std::shared_ptr<const Vae> vae;
  std::string model_id;
  bool sd15 = false;
};

}  // namespace qm::local_image
