/*
 * Maps a model id to fixed pipeline settings, and resolves the step count and the model folder
 * from the request. config_for can't fail, since an id it doesn't know gets the second
 * configuration; image_model_dir is where an id is checked.
 */
#include "local_image/config.h"

#include <algorithm>

#include "engine_models/model_id.h"
#include "local_ai/store/model_store.h"

namespace qm::local_image {

// The list follows the encoders, so the single-encoder setup names four files and the other five.
std::vector<std::string> PipelineConfig::files() const {
  std::vector<std::string> out;
  for (const auto& encoder : encoders) out.push_back(encoder.file);
  out.insert(out.end(), {"unet.safetensors", "vae.safetensors", "tokenizer.json"});
  return out;
}

PipelineConfig config_for(std::string_view model_id) {
  PipelineConfig config;
  config.sd15 = model_id == kSd15;
  if (config.sd15) {
    config.encoders = {{"clip.safetensors", std::nullopt, ClipActivation::quick_gelu}};
    config.scheduler = SchedulerKind::ddim;
    config.guidance = true;
    config.default_steps = 25;
    // Stable Diffusion 1.5's autoencoder was trained with this latent scale; decoding its latents
    // with the SDXL scale would over-drive every picture.
    config.vae_scale = 0.18215f;
  } else {
    config.encoders = {{"clip.safetensors", "!", ClipActivation::quick_gelu},
                       {"clip2.safetensors", "!", ClipActivation::gelu}};
    config.scheduler = SchedulerKind::euler_ancestral;
    // Without guidance the engine runs the network on one row per step and skips the empty-prompt
    // embedding.
    config.guidance = false;
    config.default_steps = 2;
    config.vae_scale = 0.13025f;
  }
  return config;
}

uint64_t resolve_steps(std::optional<uint64_t> requested, const PipelineConfig& config) {
  return std::clamp<uint64_t>(requested.value_or(config.default_steps), 1, kMaxSteps);
}

Result<std::filesystem::path> image_model_dir(const shell::PathResolver& paths, std::string_view model) {
  // The id becomes a folder name below, so the check has to come before the join.
  QM_TRY_VOID(engine_models::check_model_id(model, "image"));
  QM_TRY(auto root, local_ai::models_dir_for(paths, "image"));
  return root / std::string(model);
}

}  // namespace qm::local_image
