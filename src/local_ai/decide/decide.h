// The decision model in process: a GGUF language model plus a pointer head (a safetensors side
// file). For one record (a free-text state and questions, each with its own options) it answers,
// per question, a probability distribution over that question's options.
//
// The work runs on the shared text engine under its lock and busy flag, accounted in the "text"
// residency slot like a generation. The state part is decoded once; each question then starts from
// a copy of the state's cache, so questions never see each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "local_ai/engine/engine.h"
#include "local_ai/manager/state.h"
#include "local_ai/records/generation.h"
#include "records/value.h"

struct llama_context;
struct llama_model;

namespace qm::shell {
class PathResolver;
}

namespace qm::local_ai::decide {

// Marker texts that frame the prompt; each must be one special token of the model's vocabulary.
inline constexpr std::string_view kStateOpen = "<|fim_prefix|>";
inline constexpr std::string_view kQuestionOpen = "<|fim_middle|>";
inline constexpr std::string_view kOptionOpen = "<|box_start|>";
inline constexpr std::string_view kOptionClose = "<|box_end|>";
inline constexpr std::string_view kQuestionClose = "<|fim_suffix|>";

inline constexpr uint64_t kMaxStateTokens = 65536;
inline constexpr uint64_t kMaxQuestionAndStateTokens = 73728;
inline constexpr std::string_view kHeadFormat = "tavik-pointer-head/1";

// The query and key projections of the head. Weights are row-major, head_dim rows of hidden values.
struct PointerHead {
  std::vector<float> q_weight;
  std::vector<float> k_weight;
  std::vector<float> q_bias;
  std::vector<float> k_bias;
  uint64_t hidden = 0;
  uint64_t head_dim = 0;
  float temperature = 1.0f;
};

// One tensor of a safetensors header: its shape and its values.
struct SafetensorsEntry {
  std::vector<uint64_t> shape;
  std::vector<float> values;
};

struct QuestionTokens {
  std::vector<int32_t> tokens;
  // For each option, the index within `tokens` of its closing marker.
  std::vector<uint64_t> option_ends;
  // The index of the question's closing marker (always tokens.size() - 1).
  uint64_t last_index = 0;
};

struct DecidePrompt {
  std::vector<int32_t> state_tokens;
  std::vector<QuestionTokens> questions;
};

// Every error reads "Tavik head: <detail>".
Result<PointerHead> read_pointer_head(const std::filesystem::path& path);

// The tensor `name` of a parsed safetensors header over its data area; the error is the detail
// alone (the bare name when the tensor is missing or has no shape or offsets array).
Result<SafetensorsEntry> read_safetensors_entry(const rec::Value& header, std::string_view data, std::string_view name);

// Breaks every "<|word|>" (letters, digits and '_' between the bars) into "<¦word¦>", so text the
// user wrote can never reach the model as a special token.
std::string neutralize_markers(std::string_view text);

Result<DecidePrompt> build_decide_prompt(const llama_model* model, const TavikRecord& record);

// The context size for a request of `needed` tokens: at least 512, within the training context
// and within what the memory left can hold for the cache.
Result<uint32_t> check_decide_context(uint64_t needed, uint64_t n_ctx_train, uint64_t kv_bytes_per_token,
                                      uint64_t memory_left);

// Decodes `tokens` at positions start + index into sequence 0 and returns one hidden-state row per
// wanted index, in the order of `wanted`.
Result<std::vector<std::vector<float>>> decision_hidden_states(llama_context* ctx, const std::vector<int32_t>& tokens,
                                                               uint64_t start, const std::vector<uint64_t>& wanted);

// Scores every question of the prompt in a fresh context of `n_ctx` tokens (`n_threads` 0 keeps
// llama.cpp's default). One probability list per question, in option order.
Result<std::vector<std::vector<float>>> decide(llama_model* model, const PointerHead& head,
                                               const DecidePrompt& prompt, uint32_t n_ctx, int32_t n_threads = 0);

// The blocking body: reads the head, then holds the engine lock for the load, the prompt, the
// context check and the scoring; the busy flag and the slot's bytes are restored on every path.
Result<DecideResult> decide_task(const std::filesystem::path& model_path, const std::string& model_file,
                                 const std::filesystem::path& head_path, const TavikRecord& record,
                                 const SharedEngine& engine, const std::shared_ptr<std::atomic<bool>>& busy);

// Command body of "local_ai_decide" (blocking; run it on the blocking pool).
Result<DecideResult> local_ai_decide(LocalAiState& state, const shell::PathResolver& paths, const DecideRequest& request);

// Command body of "local_ai_unload" (blocking): waits for the engine lock and drops the text
// engine's model, then forgets the "text" slot in any case. Never fails.
void local_ai_unload(LocalAiState& state);

}  // namespace qm::local_ai::decide
