// The command body of "local_ocr_recognize": its request, the choice between the two model kinds
// by the folder's files, and their default generation limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "local_ai/manager/state.h"
#include "local_ocr/local_ocr_state.h"
#include "records/records.h"
#include "shell/paths.h"

namespace qm::local_ocr {

inline constexpr uint64_t kShortestLimit = 16;
inline constexpr uint64_t kLongestLimit = 4096;
inline constexpr uint32_t kGgufDefaultLimit = 2048;
inline constexpr uint32_t kPaddleDefaultLimit = 1024;

// The argument "request" of "local_ocr_recognize".
struct RecognizeRequest {
  std::string model;
  std::string image;  // standard base64 of a PNG, JPEG or WebP file
  std::optional<std::string> task;
  std::optional<rec::Usize> max_length;

  bool operator==(const RecognizeRequest&) const = default;
  static auto describe() {
    using R = RecognizeRequest;
    return rec::record<R>("RecognizeRequest", rec::field("model", &R::model), rec::field("image", &R::image),
                          rec::field("task", &R::task), rec::field("maxLength", &R::max_length));
  }
};

// The generation limit: "maxLength" clamped to 16 .. 4096, or the kind's default.
uint32_t generation_limit(std::optional<uint64_t> max_length, uint32_t kind_default);

// "local_ocr_recognize" (blocking): the recognised text. A folder with the GGUF pair runs on the
// text engine of `ai`; any other folder is read as a PaddleOCR-VL model in `ocr`.
Result<std::string> local_ocr_recognize(local_ai::LocalAiState& ai, LocalOcrState& ocr,
                                        const shell::PathResolver& paths, const RecognizeRequest& request);

// "local_ocr_model_ready": the folder holds a complete model of either kind.
Result<bool> local_ocr_model_ready(const shell::PathResolver& paths, const std::string& model);

}  // namespace qm::local_ocr
