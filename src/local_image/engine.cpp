/*
 * Turns a prompt into a PNG. local_image_generate guards image_generate_task against exceptions;
 * the task locks the engine slot, loads another model if needed and calls generate_sd_image. There
 * the text embeddings and seeded noise go through the denoising loop, and the result is decoded,
 * converted to bytes and encoded. The slot stays locked for the whole request, so requests on one
 * state run one after another and unload_image_if_idle can't take the engine away from a running
 * one.
 */
#include "local_image/engine.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/log.h"
#include "engine_models/families.h"
#include "engine_models/model_id.h"
#include "hf_tokenizer/tokenizer.h"
#include "local_ai/residency/residency.h"
#include "local_image/clip.h"
#include "local_image/png.h"
#include "local_image/scheduler.h"
#include "local_image/unet.h"
#include "local_image/vae.h"

namespace qm::local_image {

namespace res = local_ai::residency;

namespace {

constexpr std::string_view kEndOfText = "<|endoftext|>";
// Picture pixels per latent cell along one side: 512 / 8 = 64. The load checks that the decoder
// enlarges by the same factor.
constexpr int kLatentFactor = 8;

Error prefixed(std::string_view prefix, const Error& e) { return fail(std::string(prefix) + e.message); }

// The values as the half-precision network sees them.
void round_to_half(std::span<float> values) {
  // The round trip drops what a half float can't hold: 0.1 becomes about 0.09998, and 70000
  // becomes infinite.
  for (float& v : values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
}

}  // namespace

// Fills a local engine and returns it only after all parts have loaded and fit together, so a
// failure at any point drops what was loaded so far. The width checks between parts find
// mismatched files here rather than in the middle of a picture.
Result<ImageEngine> load_stable_diffusion(const shell::PathResolver& paths, std::string_view model_id) {
  ImageEngine engine;
  engine.config = config_for(model_id);
  engine.sd15 = engine.config.sd15;
  QM_TRY(auto folder, image_model_dir(paths, model_id));

  auto tokenizer = hf_tokenizer::Tokenizer::load(folder / "tokenizer.json");
  if (!tokenizer) return prefixed("load tokenizer.json: ", tokenizer.error());
  engine.tokenizer = std::make_shared<const hf_tokenizer::Tokenizer>(std::move(tokenizer).value());

  int64_t text_width = 0;
  for (size_t i = 0; i < engine.config.encoders.size(); ++i) {
    const auto& settings = engine.config.encoders[i];
    const std::string_view prefix = i == 0 ? "build clip: " : "build clip2: ";
    auto model = ClipTextModel::load(folder / settings.file, settings.activation);
    if (!model) return prefixed(prefix, model.error());
    // Read before the model is moved from on the next line. The sum is needed because
    // text_conditioning joins the encoders' outputs position by position.
    text_width += model->width();
    (i == 0 ? engine.clip : engine.clip2) = std::make_shared<const ClipTextModel>(std::move(model).value());
  }

  const int64_t latent = engine.config.height / kLatentFactor;
  auto unet = UNet::load(folder / "unet.safetensors", kLatentChannels, latent, engine.sd15);
  if (!unet) return prefixed("build unet: ", unet.error());
  // The network attends to one vector per text position, so its width must equal the encoders'
  // widths added together, such as 768 + 1280 = 2048.
  if (unet->cross_width() != text_width)
    return fail("build unet: the cross-attention takes " + std::to_string(unet->cross_width()) +
                " channels, the text encoders give " + std::to_string(text_width));
  // A network with an added embedding needs the second encoder's pooled vector plus six size
  // features. The missing encoder is tested first, and text_conditioning later relies on this
  // match.
  if (unet->added_width() > 0) {
    const int64_t pooled = engine.clip2 ? engine.clip2->projection_width() : 0;
    if (!engine.clip2 || unet->added_width() != pooled + 6 * kSizeFeatureWidth)
      return fail("build unet: the added embedding takes " + std::to_string(unet->added_width()) +
                  " values, the pooled text and the sizes give " + std::to_string(pooled + 6 * kSizeFeatureWidth));
  }
  engine.unet = std::make_shared<const UNet>(std::move(unet).value());

  auto vae = Vae::load(folder / "vae.safetensors", kLatentChannels);
  if (!vae) return prefixed("build vae: ", vae.error());
  if (vae->scale() != kLatentFactor)
    return fail("build vae: the decoder enlarges " + std::to_string(vae->scale()) + " times, not " +
                std::to_string(kLatentFactor));
  engine.vae = std::make_shared<const Vae>(std::move(vae).value());
  engine.model_id = std::string(model_id);
  log::info(kLogTarget, "local-image: loaded image model {}", engine.model_id);
  return engine;
}

Result<std::vector<int32_t>> prompt_tokens(const hf_tokenizer::Tokenizer& tokenizer, const TextEncoderSettings& settings,
                                           std::string_view prompt) {
  const std::string pad_text = settings.pad.value_or(std::string(kEndOfText));
  // A pad text that isn't in the vocabulary falls back to id 0.
  const int32_t pad = tokenizer.token_to_id(pad_text).value_or(0);
  auto encoded = tokenizer.encode(prompt, true);
  if (!encoded) return prefixed("tokenize: ", encoded.error());
  std::vector<int32_t> ids = std::move(encoded).value();
  // A long prompt keeps its end token in the last position, after the first 75 tokens of the text.
  if (ids.size() > static_cast<size_t>(kTextPositions)) {
    // With 100 ids, the list is cut to 77 and the id from position 99 is put at position 76.
    // Without this the end token would be cut off.
    const int32_t end = ids.back();
    ids.resize(kTextPositions);
    ids.back() = end;
  }
  // Short prompts are filled up to 77 and cut ones are already that long, so the result has the
  // same length for any prompt.
  ids.resize(kTextPositions, pad);
  return ids;
}

Result<std::vector<float>> encode_prompt(const ClipTextModel& model, const hf_tokenizer::Tokenizer& tokenizer,
                                         const TextEncoderSettings& settings, std::string_view prompt) {
  QM_TRY(const std::vector<int32_t> ids, prompt_tokens(tokenizer, settings, prompt));
  // Gives a clear error before the graph is built if the encoder has fewer positions than the
  // padded prompt.
  if (model.positions() < static_cast<int64_t>(ids.size()))
    return fail("token tensor: the encoder takes " + std::to_string(model.positions()) + " positions");
  auto out = model.forward(ids);
  if (!out) return prefixed("clip forward: ", out.error());
  return std::move(out).value();
}

Result<TextConditioning> text_conditioning(const ImageEngine& engine, std::string_view prompt) {
  // With one encoder the context is its final hidden state and there is no added conditioning.
  // With two, the penultimate states are used instead.
  if (!engine.clip2) {
    QM_TRY(auto first, encode_prompt(*engine.clip, *engine.tokenizer, engine.config.encoders[0], prompt));
    return TextConditioning{std::move(first), {}};
  }
  const auto encode = [&](const ClipTextModel& model, const TextEncoderSettings& settings)
      -> Result<ClipTextModel::Penultimate> {
    QM_TRY(const std::vector<int32_t> ids, prompt_tokens(*engine.tokenizer, settings, prompt));
    auto out = model.forward_penultimate(ids);
    if (!out) return prefixed("clip forward: ", out.error());
    return std::move(out).value();
  };
  // The prompt is tokenised separately for each encoder, since the pad text comes from that
  // encoder's own settings.
  QM_TRY(auto first, encode(*engine.clip, engine.config.encoders[0]));
  QM_TRY(auto second, encode(*engine.clip2, engine.config.encoders[1]));
  const auto w1 = static_cast<size_t>(engine.clip->width());
  const auto w2 = static_cast<size_t>(engine.clip2->width());
  // The loop below slices both vectors by position, so a shorter one would be read past its end.
  if (first.hidden.size() != w1 * kTextPositions || second.hidden.size() != w2 * kTextPositions)
    return fail("concat embeddings: the embeddings do not cover 77 positions");
  TextConditioning out;
  out.context.reserve(first.hidden.size() + second.hidden.size());
  // Joins the two vectors position by position, not one whole text after the other. With widths
  // 768 and 1280, position 1 starts at float 2048 with the first encoder's values.
  for (size_t p = 0; p < static_cast<size_t>(kTextPositions); ++p) {
    out.context.insert(out.context.end(), first.hidden.begin() + static_cast<std::ptrdiff_t>(p * w1),
                       first.hidden.begin() + static_cast<std::ptrdiff_t>((p + 1) * w1));
    out.context.insert(out.context.end(), second.hidden.begin() + static_cast<std::ptrdiff_t>(p * w2),
                       second.hidden.begin() + static_cast<std::ptrdiff_t>((p + 1) * w2));
  }
  // Only the second encoder's pooled vector goes in; its width is the one checked against the
  // network at load.
  if (engine.unet->added_width() > 0)
    out.added = sdxl_added_conditioning(second.pooled, engine.config.height, engine.config.width);
  return out;
}


// Turns three separate colour planes into interleaved pixels, mapping -1 to 1 onto 0 to 255. The
// conversion cuts off fractions, so 0 becomes 127.5 and is stored as 127. A plane that `planes`
// doesn't fully hold stays zero.
std::vector<uint8_t> rgb_bytes(std::span<const float> planes, size_t width, size_t height) {
  const size_t plane = width * height;
  std::vector<uint8_t> rgb(plane * 3);
  for (size_t c = 0; c < 3 && (c + 1) * plane <= planes.size(); ++c) {
    for (size_t p = 0; p < plane; ++p) {
      const float x = planes[c * plane + p] / 2.0f + 0.5f;
      // A value that is not a number (damaged weights) is black, never an undefined conversion.
      const float v = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f) * 255.0f;
      rgb[p * 3 + c] = static_cast<uint8_t>(v);
    }
  }
  return rgb;
}

Result<std::string> generate_sd_image(const ImageEngine& engine, std::string_view prompt, uint64_t steps,
                                      uint64_t seed) {
  const PipelineConfig& config = engine.config;
  if (!engine.tokenizer || !engine.clip || !engine.unet || !engine.vae) return fail("the image engine is not loaded");
  // The noise comes from a generator seeded with the request's seed, so one seed gives one picture.
  NoiseSource noise(seed);

  QM_TRY(auto conditioning, text_conditioning(engine, prompt));
  std::vector<float> context = std::move(conditioning.context);
  std::vector<float> added = std::move(conditioning.added);
  int64_t batch = 1;
  if (config.guidance) {
    // Row 0 is the unconditional (empty prompt) embedding, row 1 the prompt's.
    QM_TRY(auto unconditional, text_conditioning(engine, ""));
    // The two embeddings are joined as equal rows of one batch, so a difference in size would
    // shift the second row.
    if (unconditional.context.size() != context.size() || unconditional.added.size() != added.size())
      return fail("text embeddings: the two embeddings differ in size");
    unconditional.context.insert(unconditional.context.end(), context.begin(), context.end());
    context = std::move(unconditional.context);
    unconditional.added.insert(unconditional.added.end(), added.begin(), added.end());
    added = std::move(unconditional.added);
    batch = 2;
  }
  round_to_half(context);
  round_to_half(added);

  auto made = Scheduler::make(config.scheduler, steps);
  if (!made) return prefixed("scheduler: ", made.error());
  const Scheduler& scheduler = *made;

  const int64_t side = config.height / kLatentFactor;
  const auto latent_size = static_cast<size_t>(side * side * kLatentChannels);
  std::vector<float> latents(latent_size);
  // The first draw from the noise source. The scheduler gets the same source in each step, so
  // changing the order of the draws changes the picture a seed gives.
  noise.fill(latents);
  const auto sigma = static_cast<float>(scheduler.init_noise_sigma());
  for (float& v : latents) v *= sigma;
  round_to_half(latents);

  std::vector<float> input;
  for (size_t i = 0; i < scheduler.timesteps().size(); ++i) {
    // Scaling and rounding work on a fresh copy, because the scheduler's step further down needs
    // the latents as they were before scaling.
    input.assign(latents.begin(), latents.end());
    // The same latents go in twice, once for the empty prompt's row and once for the real
    // prompt's.
    if (config.guidance) input.insert(input.end(), latents.begin(), latents.end());
    if (auto scaled = scheduler.scale_model_input(i, input); !scaled) return prefixed("scale input: ", scaled.error());
    round_to_half(input);
    auto predicted = engine.unet->forward(input, batch, static_cast<float>(scheduler.timesteps()[i]), context,
                                          kTextPositions, added);
    if (!predicted) return prefixed("unet: ", predicted.error());
    std::vector<float> prediction = std::move(predicted).value();
    if (config.guidance) {
      if (prediction.size() != 2 * latent_size) return fail("cfg split: the prediction is not two pictures");
      std::vector<float> combined(latent_size);
      for (size_t k = 0; k < latent_size; ++k) {
        const float unconditional = prediction[k];
        const float conditional = prediction[latent_size + k];
        // Moves past the prompt's prediction, away from the empty prompt's: with 0.2 unconditional
        // and 0.3 conditional, 0.2 + 7.5 * 0.1 gives 0.95.
        combined[k] = unconditional + kGuidanceScale * (conditional - unconditional);
      }
      prediction = std::move(combined);
    }
    round_to_half(prediction);
    if (auto stepped = scheduler.step(i, prediction, latents, noise); !stepped)
      return prefixed("scheduler step: ", stepped.error());
    round_to_half(latents);
  }

  // Undoes the model's latent scaling, once, after the last step; the loop works on scaled latents
  // throughout.
  for (float& v : latents) v /= config.vae_scale;
  auto decoded = engine.vae->decode(latents, side);
  if (!decoded) return prefixed("vae decode: ", decoded.error());
  const auto width = static_cast<size_t>(config.width);
  const auto height = static_cast<size_t>(config.height);
  const size_t plane = width * height;
  // rgb_bytes would leave a missing plane black without an error, so a short result is refused
  // here.
  if (decoded->size() < plane * 3) return fail("postprocess: the decoded picture is too small");
  const std::vector<uint8_t> rgb = rgb_bytes(*decoded, width, height);
  auto png = encode_png_rgb(rgb, config.width, config.height);
  if (!png) return prefixed("png encode: ", png.error());
  return std::move(png).value();
}

// Tries the lock without waiting, so an engine in use is left alone and false is returned. Once
// the lock is held the answer is true, even if no engine was loaded.
bool unload_image_if_idle(LocalImageState& state) {
  auto attempt = state.engine.try_lock();
  if (!attempt.ok() || !attempt.value().has_value()) return false;
  (**attempt.value()).reset();
  return true;
}

Result<std::string> image_generate_task(const shell::PathResolver& paths, LocalImageState& state,
                                        const GenerateImageRequest& request) {
  QM_TRY_VOID(engine_models::check_model_id(request.model, "image"));
  const PipelineConfig config = config_for(request.model);
  const uint64_t steps = resolve_steps(request.steps, config);

  // Held until the function returns, which covers the load as well as the generation.
  QM_TRY(auto slot, state.engine.lock());
  if (!slot->has_value() || (*slot)->model_id != request.model) {
    // Drops the old engine before the new one is loaded, so the slot doesn't keep both in memory.
    slot->reset();
    QM_TRY(auto folder, image_model_dir(paths, request.model));
    const uint64_t estimate = res::estimate_model_bytes(folder, config.files());
    // Space is claimed before the load begins. The callback holds a reference to `state`, so
    // `state` must outlive the registration.
    QM_TRY_VOID(res::residency_acquire(res::ResidencySlot::image, estimate,
                                       [&state] { return unload_image_if_idle(state); }));
    auto loaded = load_stable_diffusion(paths, request.model);
    if (!loaded) {
      // Takes back the claim for a model that didn't load. The slot stays empty, so the next
      // request tries again.
      res::residency_forget(res::ResidencySlot::image);
      return std::move(loaded).error();
    }
    slot->emplace(std::move(loaded).value());
  }
  // A request without a seed uses 0, so repeating it gives the same picture rather than a random
  // one.
  auto png = generate_sd_image(**slot, request.prompt, steps, request.seed.value_or(0));
  // Runs after a failed generation too, because the engine is still loaded; the result is passed
  // on unchanged.
  res::residency_touch(res::ResidencySlot::image);
  return png;
}

Result<std::string> local_image_generate(const shell::PathResolver& paths, LocalImageState& state,
                                         const GenerateImageRequest& request) {
  // Turns anything thrown during loading or generation into an ordinary error, so callers have one
  // way of failing to handle.
  try {
    return image_generate_task(paths, state, request);
  } catch (const std::exception& e) {
    return fail(std::string("image generation stopped: ") + e.what());
  } catch (...) {
    return fail("image generation stopped: unknown failure");
  }
}

Status local_image_download_file(const shell::PathResolver& paths, local_ai::download::DownloadRegistry& registry,
                                 std::string_view model, std::string url, std::string file,
                                 std::optional<std::string> sha256, const local_ai::download::DlChannel& on_event,
                                 const local_ai::download::DownloadSettings& settings) {
  local_ai::download::DownloadSpec spec{std::move(url), std::move(file), std::move(sha256), std::nullopt, false};
  // The folder is passed on as a Result, so an id that fails its check is left for download_into
  // to deal with.
  return engine_models::download_into(image_model_dir(paths, model), "create image model dir: ", registry, spec,
                                      on_event, settings);
}

}  // namespace qm::local_image
