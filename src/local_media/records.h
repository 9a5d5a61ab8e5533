// The request of an image or video generation by the image helper, with its model files, LoRA uses
// and switches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace qm::local_media {

enum class MediaMode { image, video };
inline auto describe(MediaMode) { return rec::names<MediaMode>("image", "video"); }

enum class MediaSwitch { diffusion_fa, offload_to_cpu, vae_tiling, temporal_tiling, vae_conv_direct, no_batched_cfg };
inline auto describe(MediaSwitch) {
  return rec::names<MediaSwitch>("diffusion_fa", "offload_to_cpu", "vae_tiling", "temporal_tiling", "vae_conv_direct",
                                 "no_batched_cfg");
}

enum class ModelRole {
  model,
  diffusion_model,
  high_noise_diffusion_model,
  uncond_diffusion_model,
  vae,
  audio_vae,
  llm,
  llm_vision,
  t5xxl,
  clip_l,
  clip_g,
  clip_vision,
  embeddings_connectors,
  tokenizer,
};
inline auto describe(ModelRole) {
  return rec::names<ModelRole>("model", "diffusion_model", "high_noise_diffusion_model", "uncond_diffusion_model", "vae",
                               "audio_vae", "llm", "llm_vision", "t5xxl", "clip_l", "clip_g", "clip_vision",
                               "embeddings_connectors", "tokenizer");
}

// One file of a media model and what it is to the helper.
struct ModelFile {
  ModelRole role = ModelRole::model;
  std::string file;

  bool operator==(const ModelFile&) const = default;
  static auto describe() {
    using R = ModelFile;
    return rec::record<R>("ModelFile", rec::field("role", &R::role), rec::field("file", &R::file));
  }
};

// A LoRA adapter of a model the user added, applied with `weight`.
struct LoraUse {
  std::string model;
  std::string file;
  float weight = 0;

  bool operator==(const LoraUse&) const = default;
  static auto describe() {
    using R = LoraUse;
    return rec::record<R>("LoraUse", rec::field("model", &R::model), rec::field("file", &R::file),
                          rec::field("weight", &R::weight));
  }
};

// The argument "request" of "local_media_generate".
struct MediaRequest {
  std::string model;
  MediaMode mode = MediaMode::image;
  std::vector<ModelFile> files;
  std::string prompt;
  std::optional<std::string> negative_prompt;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<uint32_t> steps;
  std::optional<float> cfg_scale;
  std::optional<float> guidance;
  std::optional<std::string> sampler;
  std::optional<std::string> scheduler;
  std::optional<float> flow_shift;
  std::optional<uint32_t> high_noise_steps;
  std::optional<float> high_noise_cfg_scale;
  std::optional<std::string> high_noise_sampler;
  std::optional<std::string> rng;
  std::optional<uint32_t> frames;
  std::optional<uint32_t> fps;
  std::optional<int64_t> seed;
  std::optional<std::string> init_image;
  std::optional<std::string> end_image;
  std::vector<std::string> ref_images;
  std::optional<float> strength;
  std::vector<MediaSwitch> switches;
  std::vector<LoraUse> loras;

  bool operator==(const MediaRequest&) const = default;
  static auto describe() {
    using R = MediaRequest;
    return rec::record<R>(
        "MediaRequest", rec::field("model", &R::model), rec::field("mode", &R::mode), rec::field("files", &R::files),
        rec::field("prompt", &R::prompt), rec::defaulted("negativePrompt", &R::negative_prompt),
        rec::field("width", &R::width), rec::field("height", &R::height), rec::defaulted("steps", &R::steps),
        rec::defaulted("cfgScale", &R::cfg_scale), rec::defaulted("guidance", &R::guidance),
        rec::defaulted("sampler", &R::sampler), rec::defaulted("scheduler", &R::scheduler),
        rec::defaulted("flowShift", &R::flow_shift), rec::defaulted("highNoiseSteps", &R::high_noise_steps),
        rec::defaulted("highNoiseCfgScale", &R::high_noise_cfg_scale),
        rec::defaulted("highNoiseSampler", &R::high_noise_sampler), rec::defaulted("rng", &R::rng),
        rec::defaulted("frames", &R::frames), rec::defaulted("fps", &R::fps), rec::defaulted("seed", &R::seed),
        rec::defaulted("initImage", &R::init_image), rec::defaulted("endImage", &R::end_image),
        rec::defaulted("refImages", &R::ref_images), rec::defaulted("strength", &R::strength),
        rec::defaulted("switches", &R::switches), rec::defaulted("loras", &R::loras));
  }
};

}  // namespace qm::local_media
