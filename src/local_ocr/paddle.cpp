/*
 * Runs PaddleOCR-VL recognition in its own engine slot, apart from the text engine. A picture is
 * scaled to a size the network accepts, turned into a float tensor and encoded, while a prompt
 * with one placeholder token per merged patch is built beside it; the network then generates token
 * ids, which are decoded to text. The placeholder count and the feature grid come from the same
 * width, height and merge size and have to agree. paddle_recognize_in_state holds the slot's lock
 * for the whole run, loads the model when the id differs, and keeps the residency record in step.
 */
#include "local_ocr/paddle.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "core/atomic_file.h"
#include "hf_tokenizer/tokenizer.h"
#include "local_ai/residency/residency.h"
#include "local_ocr/model_dir.h"
#include "local_ocr/paddle_net.h"
#include "records/records.h"
#include "local_ocr/repeat.h"
#include "safetensors/safetensors.h"

namespace qm::local_ocr {

namespace fs = std::filesystem;
namespace res = local_ai::residency;

// The loaded PaddleOCR-VL model.
struct PaddleModel {
  // Parsed separately from the network's dimensions; load_paddle_ocr checks that the two agree.
  PaddleConfig config;
  hf_tokenizer::Tokenizer tokenizer;
  std::unique_ptr<paddle::Network> network;
};

namespace {

// A token id: an integer from 0 to the largest int32_t, as the tokenizer's ids are.
Result<int64_t> token_id(const nlohmann::json& config, const char* key) {
  const auto it = config.find(key);
  // An explicit null is treated like a missing key.
  if (it == config.end() || it->is_null()) return fail(std::string("missing integer `") + key + "`");
  auto read = rec::read_integer_in(rec::In(*it, rec::Source::buffered), 0, INT32_MAX);
  if (!read) return fail(std::string("`") + key + "`: " + read.message());
  return read;
}

// Works in whole numbers: with factor 28, 42 gives (84 + 28) / 56 = 2, so 56, while 41 gives 110 /
// 56 = 1, so 28. The sum is 64-bit because doubling could overflow. A value below half the factor
// gives 0, which the caller has to raise.
uint32_t nearest_multiple(uint32_t value, uint32_t factor) {
  // A half goes up.
  const uint64_t v = value;
  return static_cast<uint32_t>((2 * v + factor) / (2 * static_cast<uint64_t>(factor)) * factor);
}

}  // namespace

Result<PaddleConfig> parse_paddle_config(std::string_view text) {
  // Parsing without exceptions: bad text yields a discarded value, tested on the next line.
  nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return fail("not a JSON object");
  PaddleConfig out;
  const auto vision = config.find("vision_config");
  // A missing or non-object vision_config is no error; the merge size then keeps its default.
  if (vision != config.end() && vision->is_object()) {
    const auto merge = vision->find("spatial_merge_size");
    if (merge != vision->end() && !merge->is_null()) {
      auto m = rec::read_integer_in(rec::In(*merge, rec::Source::buffered), 0, 1024);
      if (!m) return fail("`spatial_merge_size`: " + m.message());
      // The merge size is used as a divisor, so 0 becomes 1.
      out.merge_size = *m == 0 ? 1 : static_cast<uint32_t>(*m);
    }
  }
  QM_TRY(out.vision_start_token, token_id(config, "vision_start_token_id"));
  QM_TRY(out.image_token, token_id(config, "image_token_id"));
  QM_TRY(out.vision_end_token, token_id(config, "vision_end_token_id"));
  return out;
}

// Both returned sides are multiples of factor and at least one factor long. The proportions are
// kept only roughly, since each side is rounded by itself.
Result<std::pair<uint32_t, uint32_t>> paddle_picture_size(uint32_t width, uint32_t height, uint32_t factor) {
  uint64_t w = width;
  uint64_t h = height;
  const uint64_t f = factor;
  if (w == 0 || h == 0) return fail("image too small to produce any patches");
  if (h < f) {
    // Scales the width along with the height, rounded to nearest: 100 x 14 with factor 28 becomes
    // (2800 + 7) / 14 = 200 wide and 28 high.
    w = (w * f + h / 2) / h;
    h = f;
    if (w < f) {
      h = (h * f + w / 2) / w;
      w = f;
    }
  }
  const double ratio = static_cast<double>(std::max(w, h)) / static_cast<double>(std::min(w, h));
  if (ratio > kPaddleLargestAspect) return fail(fmt::format("image aspect ratio {:.1f} exceeds maximum of 200", ratio));
  // Keeps the casts below exact and leaves room for rounding up to the next multiple in 32 bits.
  if (w > UINT32_MAX / 2 || h > UINT32_MAX / 2) return fail("image size is out of range");
  uint64_t H = nearest_multiple(static_cast<uint32_t>(h), factor);
  uint64_t W = nearest_multiple(static_cast<uint32_t>(w), factor);
  const double hd = static_cast<double>(h);
  const double wd = static_cast<double>(w);
  const double fd = static_cast<double>(f);
  if (H * W > kPaddleLargestPixels) {
    // Dividing both sides by b brings the area down to the limit: four times too many pixels give
    // b = 2, so each side is halved. The unrounded sides are used to stay near the true
    // proportions, and rounding down keeps the product from passing the limit again.
    const double b = std::sqrt(hd * wd / static_cast<double>(kPaddleLargestPixels));
    H = static_cast<uint64_t>(std::floor(hd / b / fd)) * f;
    W = static_cast<uint64_t>(std::floor(wd / b / fd)) * f;
  } else if (H * W < kPaddleSmallestPixels) {
    // The mirror case: a quarter of the smallest area gives b = 2, and rounding up keeps the
    // product from falling short.
    const double b = std::sqrt(static_cast<double>(kPaddleSmallestPixels) / (hd * wd));
    H = static_cast<uint64_t>(std::ceil(hd * b / fd)) * f;
    W = static_cast<uint64_t>(std::ceil(wd * b / fd)) * f;
  }
  // Rounding down can leave 0 for the short side of a long, thin picture.
  H = std::max(H, f);
  W = std::max(W, f);
  return std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(W), static_cast<uint32_t>(H)};
}

uint64_t paddle_placeholders(uint32_t width, uint32_t height, uint32_t merge_size) {
  const uint32_t m = merge_size == 0 ? 1 : merge_size;
  // Divides in the same order as the merged rows and columns in paddle_ocr_recognize, so the count
  // equals rows times columns. A grid of 8 x 6 patches with merge size 2 gives 4 x 3 = 12.
  return static_cast<uint64_t>(height / kPatchSize / m) * (width / kPatchSize / m);
}

// Turns interleaved RGB bytes into three whole planes, red first, and maps 0..255 to -1..1: 0
// becomes -1, 51 becomes -0.6 and 255 becomes 1.
std::vector<float> paddle_pixel_tensor(const RgbImage& image) {
  const size_t plane = static_cast<size_t>(image.width) * image.height;
  std::vector<float> out(plane * 3);
  for (size_t i = 0; i < plane; ++i)
    for (size_t c = 0; c < 3; ++c) out[c * plane + i] = static_cast<float>(image.pixels[i * 3 + c]) / 255.0f * 2.0f - 1.0f;
  return out;
}

std::string_view paddle_task_prompt(std::string_view task) {
  if (task == "table") return "Table Recognition:";
  if (task == "formula") return "Formula Recognition:";
  if (task == "chart") return "Chart Recognition:";
  return "OCR:";
}

// The pieces are tokenized one by one, so no token can span a boundary between text and picture. A
// vocabulary without the begin token falls back to id 1.
Result<std::vector<int64_t>> paddle_prompt_tokens(const PaddleConfig& config, const VocabLookup& vocab,
                                                  const TextTokenizer& tokenize, uint64_t placeholders,
                                                  std::string_view task) {
  std::vector<int64_t> ids;
  ids.push_back(vocab("<|begin_of_sentence|>").value_or(1));
  const auto append = [&](std::string_view text) -> Status {
    auto tokens = tokenize(text);
    if (!tokens) return fail("tokenize: " + tokens.message());
    ids.insert(ids.end(), tokens->begin(), tokens->end());
    return ok();
  };
  QM_TRY_VOID(append("User: "));
  ids.push_back(config.vision_start_token);
  // One id for each merged patch; generate receives the same id along with the picture's features.
  ids.insert(ids.end(), placeholders, config.image_token);
  ids.push_back(config.vision_end_token);
  QM_TRY_VOID(append(paddle_task_prompt(task)));
  QM_TRY_VOID(append("\nAssistant: "));
  return ids;
}

int64_t paddle_end_token(const VocabLookup& vocab) {
  // The first name the vocabulary knows wins, so the order matters; with none of them the id is 2.
  for (const char* name : {"</s>", "<|end_of_sentence|>", "<|endoftext|>"})
    if (auto id = vocab(name)) return *id;
  return 2;
}

Result<std::vector<int64_t>> paddle_tokenize(const hf_tokenizer::Tokenizer& tokenizer, std::string_view text) {
  QM_TRY(const std::vector<int32_t> ids, tokenizer.encode(text, false));
  // Widened to 64 bits, the type used for prompt ids from here on.
  return std::vector<int64_t>(ids.begin(), ids.end());
}

Result<OcrEngine> load_paddle_ocr(const shell::PathResolver& paths, std::string_view model) {
  QM_TRY(const fs::path folder, ocr_model_dir(paths, model));
  auto config_text = read_file(folder / kConfigFile);
  if (!config_text) return fail("read config.json: " + config_text.message());
  auto config = parse_paddle_config(*config_text);
  if (!config) return fail("parse config.json: " + config.message());
  auto tokenizer = hf_tokenizer::Tokenizer::load(folder / kTokenizerFile);
  if (!tokenizer) return fail("load tokenizer.json: " + tokenizer.message());
  auto weights = safetensors::File::open(folder / kWeightsFile);
  if (!weights) return fail("load weights: " + weights.message());
  auto dims = paddle::parse_net_dims(*config_text);
  if (!dims) return fail("build model: " + dims.message());
  // The placeholder count uses the config's merge size and the features come from the network's;
  // if they differed, the prompt would not match the picture.
  if (static_cast<uint64_t>(dims->vision.merge) != config->merge_size)
    return fail("build model: the merge size does not fit the network");
  // Checked before the network is built, so a bad config fails at load and not in the middle of a
  // recognition.
  for (const int64_t id : {config->vision_start_token, config->image_token, config->vision_end_token})
    if (id < 0 || id >= dims->text.vocab)
      return fail("build model: token id " + std::to_string(id) + " is outside the vocabulary");
  auto network = paddle::Network::build(*dims, std::move(*weights));
  if (!network) return fail("build model: " + network.message());
  auto loaded = std::make_shared<PaddleModel>(
      PaddleModel{std::move(*config), std::move(*tokenizer), std::move(*network)});
  return OcrEngine{std::string(model), std::move(loaded)};
}

// Needs no state beyond the loaded engine, which it does not change; the caller must keep that
// engine loaded until it returns.
Result<std::string> paddle_ocr_recognize(const OcrEngine& engine, std::string_view picture, std::string_view task,
                                         uint32_t limit) {
  if (!engine.model) return fail("generate: no model is loaded");
  const PaddleModel& model = *engine.model;
  QM_TRY(const RgbImage decoded, decode_picture(picture));
  const uint32_t merge = model.config.merge_size;
  QM_TRY(const auto size, paddle_picture_size(decoded.width, decoded.height, model.config.size_factor()));
  const auto [width, height] = size;
  const RgbImage resized = resize_catmull_rom(decoded, width, height);
  const std::vector<float> pixels = paddle_pixel_tensor(resized);
  const uint64_t placeholders = paddle_placeholders(width, height, merge);
  if (placeholders == 0) return fail("image too small to produce any patches");

  const hf_tokenizer::Tokenizer& tokenizer = model.tokenizer;
  const VocabLookup vocab = [&](std::string_view token) -> std::optional<int64_t> {
    if (auto id = tokenizer.token_to_id(token)) return *id;
    return std::nullopt;
  };
  const TextTokenizer tokenize = [&](std::string_view text) { return paddle_tokenize(tokenizer, text); };
  QM_TRY(const std::vector<int64_t> prompt, paddle_prompt_tokens(model.config, vocab, tokenize, placeholders, task));
  const int64_t end = paddle_end_token(vocab);

  auto features = model.network->encode_picture(pixels, height, width);
  if (!features) return fail("generate: " + features.message());
  const int64_t merged_rows = height / kPatchSize / merge;
  const int64_t merged_cols = width / kPatchSize / merge;
  auto generated =
      model.network->generate(prompt, model.config.image_token, *features, merged_rows, merged_cols, limit, end);
  if (!generated) return fail("generate: " + generated.message());

  std::vector<int32_t> kept;
  for (const int64_t id : *generated) {
    // Cuts at the end token, so neither it nor anything after it reaches the decoder.
    if (id == end) break;
    kept.push_back(static_cast<int32_t>(id));
  }
  return trim_white(tokenizer.decode(kept, true));
}

Result<std::string> paddle_recognize_in_state(LocalOcrState& state, const shell::PathResolver& paths,
                                              std::string_view model, std::string_view picture, std::string_view task,
                                              uint32_t limit) {
  // Held until the function returns, so the model cannot be replaced or dropped while it is
  // reading a picture.
  auto slot = state.engine.lock();
  if (!slot) return fail(slot.message());
  std::optional<OcrEngine>& engine = **slot;
  if (!engine || engine->model_id != model) {
    // The old model is freed before room is requested for the new one. If a later step fails, the
    // slot stays empty and the next call loads afresh.
    engine.reset();
    QM_TRY(const fs::path folder, ocr_model_dir(paths, model));
    const uint64_t bytes = res::estimate_model_bytes(
        folder, {std::string(kConfigFile), std::string(kTokenizerFile), std::string(kWeightsFile)});
    // The unloader keeps this plain pointer after the call, so the state must outlive the
    // residency record.
    LocalOcrState* owner = &state;
    QM_TRY_VOID(res::residency_acquire(
        res::ResidencySlot::ocr, bytes,
        res::try_lock_unloader<std::optional<OcrEngine>>([owner] { return &owner->engine; },
                                                        [](std::optional<OcrEngine>& e) { e.reset(); })));
    auto loaded = load_paddle_ocr(paths, model);
    if (!loaded) {
      // The room was acquired before loading; with nothing loaded, the record must not go on
      // counting it.
      res::residency_forget(res::ResidencySlot::ocr);
      return fail(loaded.message());
    }
    engine = std::move(*loaded);
  }
  auto text = paddle_ocr_recognize(*engine, picture, task, limit);
  // Runs after a failed recognition too, because the model is still loaded and was just used.
  res::residency_touch(res::ResidencySlot::ocr);
  return text;
}

}  // namespace qm::local_ocr
