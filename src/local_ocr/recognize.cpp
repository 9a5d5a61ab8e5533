/*
 * Runs one recognition request: checks the model id, decodes the picture from base64, then hands
 * both to one of two engines according to the files in the model's folder. An absent task means
 * "ocr", and the length limit falls back to a default that depends on the engine chosen.
 */
#include "local_ocr/recognize.h"

#include <algorithm>

#include "core/base64.h"
#include "local_ocr/llama_recognize.h"
#include "local_ocr/model_dir.h"
#include "local_ocr/paddle.h"

namespace qm::local_ocr {

uint32_t generation_limit(std::optional<uint64_t> max_length, uint32_t kind_default) {
  if (!max_length) return kind_default;
  // Clamping happens in 64 bits, so the narrowing cast cannot lose anything: 0 becomes 16 and a
  // huge value becomes 4096.
  return static_cast<uint32_t>(std::clamp(*max_length, kShortestLimit, kLongestLimit));
}

Result<std::string> local_ocr_recognize(local_ai::LocalAiState& ai, LocalOcrState& ocr,
                                        const shell::PathResolver& paths, const RecognizeRequest& request) {
  QM_TRY_VOID(check_model_id(request.model));
  auto picture = decode_base64(request.image);
  if (!picture) return fail("decode base64 image: " + picture.message());
  const std::string task = request.task.value_or("ocr");
  QM_TRY(const std::filesystem::path folder, ocr_model_dir(paths, request.model));
  // Tested first, so a folder holding files of both kinds goes to the GGUF engine.
  if (ocr_files_present(folder))
    return ocr_llama_recognize(ai, request.model, folder, *picture, task,
                               generation_limit(request.max_length, kGgufDefaultLimit));
  return paddle_recognize_in_state(ocr, paths, request.model, *picture, task,
                                   generation_limit(request.max_length, kPaddleDefaultLimit));
}

Result<bool> local_ocr_model_ready(const shell::PathResolver& paths, const std::string& model) {
  QM_TRY(const std::filesystem::path folder, ocr_model_dir(paths, model));
  return ocr_model_complete(folder);
}

}  // namespace qm::local_ocr
