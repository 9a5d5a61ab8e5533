// The two wired pipeline configurations and the image engine's model folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/paths.h"

namespace qm::local_image {

inline constexpr std::string_view kLogTarget = "quill_moor_lib::local_image";
inline constexpr std::string_view kSd15 = "sd15";

inline constexpr int kImageWidth = 512;
inline constexpr int kImageHeight = 512;
inline constexpr int kLatentChannels = 4;
inline constexpr int kTextPositions = 77;
inline constexpr uint64_t kMaxSteps = 50;
inline constexpr float kGuidanceScale = 7.5f;

enum class SchedulerKind { ddim, euler_ancestral };

// The hidden activation of a CLIP text encoder's feed-forward layers.
enum class ClipActivation { quick_gelu, gelu };

struct TextEncoderSettings {
  std::string file;                  // "clip.safetensors" or "clip2.safetensors"
  std::optional<std::string> pad;    // the pad text; none pads with "<|endoftext|>"
  ClipActivation activation = ClipActivation::quick_gelu;
};

struct PipelineConfig {
  bool sd15 = false;
  std::vector<TextEncoderSettings> encoders;  // one or two
  SchedulerKind scheduler = SchedulerKind::ddim;
  bool guidance = false;
  uint64_t default_steps = 2;
  // The autoencoder's latent scaling: latents are divided by it before decoding.
  float vae_scale = 0.13025f;
  int width = kImageWidth;
  int height = kImageHeight;

  // The files a load reads, for the residency estimate.
  std::vector<std::string> files() const;
};

// "sd15" selects Stable Diffusion 1.5; any other id the SDXL-Turbo configuration.
PipelineConfig config_for(std::string_view model_id);

// The request's steps, or the configuration's default; 0 runs one step and more than 50 run 50.
uint64_t resolve_steps(std::optional<uint64_t> requested, const PipelineConfig& config);

// "<models>/image/<id>", after the id check ("invalid image model id: <id>"). Nothing is created.
Result<std::filesystem::path> image_model_dir(const shell::PathResolver& paths, std::string_view model);

}  // namespace qm::local_image
