// GGUF text recognition: a vision language model ("model.gguf") with its vision projector
// ("mmproj.gguf"), run on the shared text engine under its lock. The model is the engine's one
// loaded model under the key "ocr/<id>/model.gguf"; the projector sits in the engine's projector
// slot until another folder's projector is needed or the model is unloaded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "local_ai/manager/state.h"

namespace qm::local_ocr {

inline constexpr uint64_t kLargestPicturePixels = 4'194'304;
inline constexpr uint32_t kContextMargin = 16;
inline constexpr uint32_t kOcrBatch = 512;
inline constexpr int32_t kOcrPenaltyWindow = 1024;
inline constexpr float kOcrRepeatPenalty = 1.08f;
inline constexpr unsigned kMostProjectorThreads = 8;
inline constexpr unsigned kFallbackProjectorThreads = 4;

// The instruction of a task ("table", "formula", "chart"; anything else is plain text).
std::string_view task_instruction(std::string_view task);
// The whole prompt around the picture's marker.
std::string ocr_prompt_text(std::string_view task, std::string_view media_marker);

// The context a picture needs: limit + prompt tokens + 16. "picture too large" past 32 bits;
// "this picture needs <n> tokens; the model holds <train>" past the model's training context.
Result<uint32_t> context_for_picture(uint32_t limit, uint64_t prompt_tokens, int64_t train_context);

// The available processors, at most 8; 4 when the number is unknown (0).
int projector_threads(unsigned hardware);

// Recognises the picture with the folder's GGUF pair: the text, or the reason it failed.
Result<std::string> ocr_llama_recognize(local_ai::LocalAiState& state, std::string_view model,
                                        const std::filesystem::path& folder, std::string_view picture,
                                        std::string_view task, uint32_t limit);

// Unloads the text engine's model when it is any recognition model ("ocr/..."), and forgets the
// "text" residency slot. Waits for the engine; a poisoned engine is left alone.
void unload_ocr_if_resident(local_ai::LocalAiState& state);
// The same for one recognition model's key only.
void unload_resident_ocr_model(local_ai::LocalAiState& state, std::string_view model);

}  // namespace qm::local_ocr
