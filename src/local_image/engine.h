// Serving "local_image_generate": the engine slot with its residency, loading a model's files,
// prompt encoding, the denoising loop and the PNG out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "local_ai/download/downloader.h"
#include "local_image/config.h"
#include "local_image/local_image_state.h"
#include "local_image/records.h"
#include "shell/paths.h"

namespace qm::local_image {

// The model's files from its folder, each failure prefixed with the step that failed ("load
// tokenizer.json: ", "build clip: ", "build clip2: ", "build unet: ", "build vae: ").
Result<ImageEngine> load_stable_diffusion(const shell::PathResolver& paths, std::string_view model_id);

// The prompt's 77 token ids: encoded with special tokens, cut to 77 with the end token kept last,
// padded with the encoder's pad text (or "<|endoftext|>"; an unknown pad text pads with id 0).
// Fails with "tokenize: " and the tokenizer's error.
Result<std::vector<int32_t>> prompt_tokens(const hf_tokenizer::Tokenizer& tokenizer, const TextEncoderSettings& settings,
                                           std::string_view prompt);

// The prompt's embedding: 77 positions x the encoder's width, position-major.
Result<std::vector<float>> encode_prompt(const ClipTextModel& model, const hf_tokenizer::Tokenizer& tokenizer,
                                         const TextEncoderSettings& settings, std::string_view prompt);

// What the UNet reads of a prompt. Stable Diffusion 1.5: the encoder's last hidden state after its
// final norm. SDXL: the penultimate hidden states of both encoders (before their final norms) joined
// along the width, and the second encoder's projected pooled embedding with the size features (the
// configuration's height and width, no crop) as the added conditioning.
struct TextConditioning {
  std::vector<float> context;  // 77 x the encoders' summed width, position-major
  std::vector<float> added;    // the UNet's added conditioning; empty when it takes none
};
Result<TextConditioning> text_conditioning(const ImageEngine& engine, std::string_view prompt);

// The decoder's three planes (values -1 to 1) as interleaved 8-bit RGB; values outside are clamped and
// values that are not numbers give 0.
std::vector<uint8_t> rgb_bytes(std::span<const float> planes, size_t width, size_t height);

// One picture: the PNG bytes (512 x 512, 8-bit RGB).
Result<std::string> generate_sd_image(const ImageEngine& engine, std::string_view prompt, uint64_t steps,
                                      uint64_t seed);

// The residency registry's way to take the model back: tries the engine lock without waiting and
// empties the slot; false when a request holds the lock or the lock is poisoned.
bool unload_image_if_idle(LocalImageState& state);

// The whole request under the engine lock: id check, steps, load or reuse, generation, touch.
Result<std::string> image_generate_task(const shell::PathResolver& paths, LocalImageState& state,
                                        const GenerateImageRequest& request);

// Command "local_image_generate" (task, on a blocking worker): the task, with an abnormal end
// turned into "image generation stopped: <what>". The reply is the PNG's bytes.
Result<std::string> local_image_generate(const shell::PathResolver& paths, LocalImageState& state,
                                         const GenerateImageRequest& request);

// "local_image_download_file" (task): one file of a model into its folder. Image models come only from
// the model hub, so the download is never a custom one and sends no token.
Status local_image_download_file(const shell::PathResolver& paths, local_ai::download::DownloadRegistry& registry,
                                 std::string_view model, std::string url, std::string file,
                                 std::optional<std::string> sha256, const local_ai::download::DlChannel& on_event,
                                 const local_ai::download::DownloadSettings& settings =
                                     local_ai::download::default_download_settings());

}  // namespace qm::local_image
