// PaddleOCR-VL models (safetensors) in the text-recognition slot: reading the folder, the picture's
// size rule and layout, the prompt's token sequence with one placeholder per merged patch, and the
// end token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "local_ocr/local_ocr_state.h"
#include "local_ocr/picture.h"
#include "shell/paths.h"

namespace qm::hf_tokenizer {
class Tokenizer;
}

namespace qm::local_ocr {

inline constexpr uint32_t kPatchSize = 14;
inline constexpr uint64_t kPaddleSmallestPixels = 147'384;
inline constexpr uint64_t kPaddleLargestPixels = 2'822'400;
inline constexpr double kPaddleLargestAspect = 200.0;

// What the program reads from the model's "config.json".
struct PaddleConfig {
  uint32_t merge_size = 1;  // a merge size of 0 counts as 1
  int64_t vision_start_token = 0;
  int64_t image_token = 0;
  int64_t vision_end_token = 0;

  uint32_t size_factor() const { return kPatchSize * merge_size; }
};

// Reads the merge size ("vision_config"."spatial_merge_size") and the three token ids
// ("vision_start_token_id", "image_token_id", "vision_end_token_id") from the configuration's text.
Result<PaddleConfig> parse_paddle_config(std::string_view text);

// The size the picture is resized to (width, height), both multiples of `factor`; or
// "image aspect ratio <r> exceeds maximum of 200".
Result<std::pair<uint32_t, uint32_t>> paddle_picture_size(uint32_t width, uint32_t height, uint32_t factor);

// Placeholders in the prompt for a resized picture: (H / 14 / merge) x (W / 14 / merge).
uint64_t paddle_placeholders(uint32_t width, uint32_t height, uint32_t merge_size);

// The picture as one 1 x 3 x H x W tensor, channel-major, each value v / 255 * 2 - 1.
std::vector<float> paddle_pixel_tensor(const RgbImage& image);

// The prompt's prefix for a task ("Table Recognition:", ..., "OCR:").
std::string_view paddle_task_prompt(std::string_view task);

// Looks a token's text up in the vocabulary.
using VocabLookup = std::function<std::optional<int64_t>(std::string_view)>;
// Turns plain text into token ids (no special tokens added).
using TextTokenizer = std::function<Result<std::vector<int64_t>>(std::string_view)>;

// The prompt: begin-of-sentence, "User: ", vision start, the image token `placeholders` times,
// vision end, the task prompt, "\nAssistant: ". "tokenize: <why>" when a text fails.
Result<std::vector<int64_t>> paddle_prompt_tokens(const PaddleConfig& config, const VocabLookup& vocab,
                                                  const TextTokenizer& tokenize, uint64_t placeholders,
                                                  std::string_view task);

// "</s>", then "<|end_of_sentence|>", then "<|endoftext|>", else 2.
int64_t paddle_end_token(const VocabLookup& vocab);

// The text's token ids, no special tokens added.
Result<std::vector<int64_t>> paddle_tokenize(const hf_tokenizer::Tokenizer& tokenizer, std::string_view text);

// Loads the model of this id from its folder, or fails with the step's prefix ("read config.json: ",
// "parse config.json: ", "load tokenizer.json: ", "load weights: ", "build model: ").
Result<OcrEngine> load_paddle_ocr(const shell::PathResolver& paths, std::string_view model);

// Recognises the picture with a loaded model.
Result<std::string> paddle_ocr_recognize(const OcrEngine& engine, std::string_view picture, std::string_view task,
                                         uint32_t limit);

// The PaddleOCR-VL path of a recognition: the state's model for this id (loading it into the "OCR"
// residency slot when another or none is there), then the recognition; the slot is marked used.
Result<std::string> paddle_recognize_in_state(LocalOcrState& state, const shell::PathResolver& paths,
                                              std::string_view model, std::string_view picture, std::string_view task,
                                              uint32_t limit);

}  // namespace qm::local_ocr
