// Text recognition's own engine slot: the loaded PaddleOCR-VL model, if any. (GGUF recognition
// models run on the shared text engine instead and keep no state here.)
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/guarded.h"

namespace qm::local_ocr {

struct PaddleModel;

// A PaddleOCR-VL model loaded from its folder, with the id it was loaded for. Dropping it frees it.
struct OcrEngine {
  std::string model_id;
  std::shared_ptr<PaddleModel> model;
};

// Registered once at start-up; empty until the first PaddleOCR-VL recognition.
struct LocalOcrState {
  Guarded<std::optional<OcrEngine>> engine{"ocr engine"};
};

}  // namespace qm::local_ocr
