// The text engine: the one llama.cpp model this process keeps loaded for text work. Generation,
// the decision model and GGUF text recognition all use it under the engine lock of LocalAiState,
// one task at a time. The caller holds that lock for ensure_loaded and run_generation.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "local_ai/records/models.h"
#include "local_ai/engine/decode_threads.h"
#include "local_ai/engine/engine_thread.h"
#include "local_ai/engine/request.h"
#include "local_ai/progress/gen_event.h"

struct llama_model;
struct llama_context;
struct ggml_threadpool;

namespace qm::local_ai {

inline constexpr const char* kEngineLogTarget = "quill_moor_lib::local_ai::engine";
inline constexpr const char* kEngineLockName = "inference engine lock";

// Constants of one generation run.
inline constexpr uint32_t kDefaultContext = 8192;
inline constexpr uint32_t kSmallestContext = 512;
inline constexpr uint32_t kOutputShareCap = 2048;
inline constexpr uint32_t kOutputShareExtra = 8;
inline constexpr uint32_t kPromptMargin = 16;
inline constexpr uint64_t kMemoryKeptBack = 268'435'456;
inline constexpr double kCacheBudgetDivisor = 1.5;
inline constexpr uint64_t kFallbackCacheBytesPerLayer = 16'384;
inline constexpr uint32_t kBatchSize = 512;
inline constexpr uint32_t kDefaultMaxTokens = 1024;
inline constexpr float kDefaultTemperature = 0.7f;
inline constexpr float kDefaultTopP = 0.95f;
inline constexpr uint32_t kDefaultSeed = 24301;  // 0x5EED
inline constexpr int32_t kPenaltyWindow = 64;
inline constexpr float kRepeatPenalty = 1.1f;
inline constexpr int32_t kTopK = 40;
inline constexpr float kMinP = 0.05f;

struct LlamaModelDeleter {
  void operator()(llama_model* model) const;
};

struct LlamaContextDeleter {
  void operator()(llama_context* context) const;
};

struct ThreadpoolDeleter {
  void operator()(ggml_threadpool* pool) const;
};

// What a generation context is made with beyond the model; a kept context serves a generation only
// when these match (threads are changed in place).
struct ContextShape {
  uint32_t n_ctx = 0;
  uint32_t n_batch = 0;
  bool operator==(const ContextShape&) const = default;
};

// The generation context kept between generations of the loaded model, so the next one starts on
// warm memory. Its cache holds `tokens` (sequence 0, positions 0…), the previous prompt and the
// output decoded after it, so a prompt that begins with them decodes only the rest.
struct KeptContext {
  // The decode threads' pool, attached to the context for its life as llama.cpp's own programs do
  // (default settings: normal priority, no CPU mask), so no decode sets up a pool of its own.
  // Declared first, so it is freed after the context that uses it.
  std::unique_ptr<ggml_threadpool, ThreadpoolDeleter> threadpool;
  int32_t threadpool_threads = 0;
  std::unique_ptr<llama_context, LlamaContextDeleter> context;
  ContextShape shape;
  // The cache bytes counted for it in the "text" residency slot while it is kept.
  uint64_t bytes = 0;
  std::vector<int32_t> tokens;
  // The single-token decode thread count found so far, carried to the next generation.
  std::optional<DecodeThreads> decode_threads;
};

struct TextEngine {
  // Runs the generations (declared first, so it ends after everything it worked on is freed).
  EngineThread thread;
  // The loaded model's key: the model file name for generation and decisions, a key of its own
  // for text recognition. Present exactly when `model` is.
  std::optional<std::string> loaded_key;
  std::unique_ptr<llama_model, LlamaModelDeleter> model;
  std::optional<ModelFacts> facts;
  // Declared after the model, so it is freed before it.
  std::optional<KeptContext> kept_context;
  // Indices into llama.cpp's device registry; set only in the pool coordinator, where loads spread
  // the model over exactly these devices.
  std::optional<std::vector<size_t>> pool_devices;
  // A multimodal projector loaded beside the model (text recognition): its file name and handle.
  // The handle's deleter frees it; unload_model drops it with the model.
  std::optional<std::pair<std::string, std::shared_ptr<void>>> vision_projector;
  // What the "text" slot counts for this engine: at load, the weights plus the key/value cache of
  // the load-time context; while a generation context is kept, the weights plus that context's cache.
  uint64_t resident_bytes = 0;
  // The weights' share of the load estimate.
  uint64_t weight_bytes = 0;
  bool backend_ready = false;
  // Decoding threads of each context; 0 keeps llama.cpp's default. Tests of tiny models use one, so
  // a busy machine does not leave several spinning threads waiting on each other.
  int32_t n_threads = 0;

  // Drops the kept context, the projector and the model and clears the loaded key.
  void unload_model();
  // Drops the kept generation context (the model stays) and answers the bytes it was counted for;
  // resident bytes fall back to the weights.
  uint64_t release_kept_context();
};

using SharedEngine = std::shared_ptr<Guarded<TextEngine>>;
SharedEngine make_shared_engine();

// The engine's unloader for the "text" residency slot: never waits for the engine lock; answers
// true when it took the lock and dropped the model, false when the engine is busy or poisoned.
bool evict_text_model(Guarded<TextEngine>& engine);
// The engine's releaser for the same slot: never waits for the engine lock; answers the bytes freed
// by dropping the kept generation context (0 when none is kept), or nothing when the engine is busy
// or poisoned.
std::optional<uint64_t> release_text_context(Guarded<TextEngine>& engine);

// Loads the model at `path` under `key` unless that key is already loaded. With a residency handle
// (the engine itself), the load is admitted to and accounted in the "text" slot.
Status ensure_loaded(TextEngine& engine, const std::string& key, const std::filesystem::path& path,
                     std::optional<uint32_t> n_ctx, const SharedEngine& residency);

// One complete generation. On success the last event sent was done; on failure nothing final was
// sent and the caller reports the message.
Status run_generation(TextEngine& engine, const std::string& key, const std::filesystem::path& path,
                      const GenerateRequest& request, const std::atomic<bool>& cancel, GenEventSink& sink,
                      const SharedEngine& residency);

// Bytes left for a text model's key/value cache: the budget minus every other slot's bytes minus
// the weights, each step stopping at 0.
uint64_t memory_left_for_text(uint64_t file_bytes);
// Context tokens that fit a cache budget (unbounded when per-token bytes are 0 or there is no budget).
uint32_t max_ctx_for_memory(uint64_t kv_bytes_per_token, std::optional<uint64_t> budget);

// The conversation with its system messages folded into the first user message, for templates
// that refuse a system role; absent when there is no system message to fold.
std::optional<std::vector<ChatMessage>> fold_system_messages(const std::vector<ChatMessage>& messages);

// The tokens of `text`, without a beginning-of-text token; special-token texts become their tokens
// only with `parse_special`. "prompt too long" when the text or its tokens exceed 32-bit counts.
Result<std::vector<int32_t>> tokenize_text(const llama_model* model, std::string_view text, bool parse_special);

// The tokenizer's text of one token through a streaming UTF-8 decoder (special tokens rendered
// only when asked).
class Utf8StreamDecoder;
std::string token_piece(const llama_model* model, int32_t token, bool render_special, Utf8StreamDecoder& decoder);

}  // namespace qm::local_ai
