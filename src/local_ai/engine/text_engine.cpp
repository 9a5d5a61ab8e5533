/*
 * Loads the text model and keeps its memory accounting in step with the "text" residency slot. A
 * load runs in a fixed order: start the backend, drop the old model, estimate the new one's size,
 * get it admitted, choose devices or layers, load, then record the result in the engine. The
 * residency side comes back in through the eviction and context release functions, which only try
 * the engine's lock. The remaining helpers work out memory limits and turn tokens into text.
 */
#include <ggml-backend.h>
#include <llama.h>

#include <cmath>
#include <limits>

#include "core/log.h"
#include "ggml_kit/backends.h"
#include "local_ai/engine/saturating.h"
#include "local_ai/engine/engine.h"
#include "local_ai/engine/llama_log.h"
#include "local_ai/engine/services.h"
#include "local_ai/engine/utf8.h"
#include "local_ai/progress/heartbeat.h"

namespace qm::local_ai {

namespace {

// llama.cpp goes on loading only while this returns true; the counter records that a long load is
// still moving.
bool count_load_progress(float, void*) {
  activity_counter().fetch_add(1);
  return true;
}

}  // namespace

void LlamaModelDeleter::operator()(llama_model* model) const { llama_model_free(model); }
void LlamaContextDeleter::operator()(llama_context* context) const { llama_free(context); }
void ThreadpoolDeleter::operator()(ggml_threadpool* pool) const { nn::free_threadpool(pool); }

// Frees the context but keeps the model, so the resident size falls back to the weights alone.
// Returns 0 when no context was kept.
uint64_t TextEngine::release_kept_context() {
  if (!kept_context) return 0;
  const uint64_t bytes = kept_context->bytes;
  kept_context.reset();
  resident_bytes = weight_bytes;
  return bytes;
}

void TextEngine::unload_model() {
  // The context refers to the model, so it has to be freed first.
  kept_context.reset();
  vision_projector.reset();
  model.reset();
  loaded_key.reset();
  facts.reset();
  resident_bytes = 0;
  weight_bytes = 0;
}

SharedEngine make_shared_engine() { return std::make_shared<Guarded<TextEngine>>(kEngineLockName); }

bool evict_text_model(Guarded<TextEngine>& engine) {
  // Does not wait: when the lock is held elsewhere the answer is false and the model stays loaded.
  auto attempt = engine.try_lock();
  if (!attempt.ok() || !attempt->has_value()) return false;
  (**attempt)->unload_model();
  return true;
}

std::optional<uint64_t> release_text_context(Guarded<TextEngine>& engine) {
  auto attempt = engine.try_lock();
  // Nothing means the engine was busy, which differs from 0, where the lock was taken but no
  // context was kept.
  if (!attempt.ok() || !attempt->has_value()) return std::nullopt;
  return (**attempt)->release_kept_context();
}

uint64_t memory_left_for_text(uint64_t file_bytes) {
  const auto& s = engine_services();
  return sat_sub(sat_sub(s.memory_budget(), s.resident_bytes_except_text()), file_bytes);
}

uint32_t max_ctx_for_memory(uint64_t kv_bytes_per_token, std::optional<uint64_t> budget) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  // With no known cost per token or no budget, memory sets no limit.
  if (kv_bytes_per_token == 0 || !budget) return kMax;
  const double usable = static_cast<double>(sat_sub(*budget, kMemoryKeptBack));
  const double tokens = std::trunc(usable / kCacheBudgetDivisor / static_cast<double>(kv_bytes_per_token));
  // Clamped before the cast, because converting a double too large for uint32_t is undefined.
  if (tokens >= static_cast<double>(kMax)) return kMax;
  return static_cast<uint32_t>(tokens);
}

std::string token_piece(const llama_model* model, int32_t token, bool render_special, Utf8StreamDecoder& decoder) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  char small[64];
  int32_t n = llama_token_to_piece(vocab, token, small, sizeof small, 0, render_special);
  if (n >= 0) return decoder.feed(std::string_view(small, static_cast<size_t>(n)));
  // A negative result is the size needed: a piece of 80 bytes gives -80, and the second call gets
  // a buffer of exactly that length.
  std::string big(static_cast<size_t>(-n), '\0');
  n = llama_token_to_piece(vocab, token, big.data(), static_cast<int32_t>(big.size()), 0, render_special);
  if (n < 0) return {};
  big.resize(static_cast<size_t>(n));
  return decoder.feed(big);
}

Status ensure_loaded(TextEngine& engine, const std::string& key, const std::filesystem::path& path,
                     std::optional<uint32_t> n_ctx, const SharedEngine& residency) {
  const auto& services = engine_services();
  if (!engine.backend_ready) {
    // The CPU kernels are chosen at the program's start; a program that did not (a test) loads them here.
    QM_TRY_VOID(nn::load_backends());
    try {
      route_llama_log();
      llama_backend_init();
    } catch (const std::exception& e) {
      return fail(std::string("llama backend init: ") + e.what());
    }
    // Set only after every step succeeded, so a failed start is tried again on the next call.
    engine.backend_ready = true;
  }
  // Only the key decides whether to reload; n_ctx serves just the size estimate below.
  if (engine.loaded_key && *engine.loaded_key == key) return ok();

  // The old model goes before the new one is admitted, so this engine never holds both. A failure
  // from here on leaves it empty.
  engine.unload_model();
  services.residency_forget_text();

  const uint32_t n = n_ctx.value_or(kDefaultContext);
  const std::optional<ModelFacts> facts = services.read_model_facts(path);
  uint64_t weights = 0;
  uint64_t cache = 0;
  if (facts) {
    weights = facts->file_bytes;
    // Asking for 32768 tokens on a model trained for 8192 counts 8192, unless kSmallestContext is
    // larger.
    const uint64_t tokens = std::min<uint64_t>(n, std::max<uint64_t>(facts->n_ctx_train, kSmallestContext));
    cache = facts->kv_bytes_per_token != 0
                ? sat_mul(facts->kv_bytes_per_token, tokens)
                : sat_mul(sat_mul(tokens, facts->n_layers), kFallbackCacheBytesPerLayer);
  } else {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // An unreadable size counts as 0 and does not stop the load here.
    weights = ec ? 0 : size;
  }
  const uint64_t total = sat_add(weights, cache);

  if (residency) {
    // The unloader holds only a weak reference, so registering it does not keep the engine alive;
    // an engine already destroyed counts as unloaded.
    std::weak_ptr<Guarded<TextEngine>> weak = residency;
    QM_TRY_VOID(services.residency_acquire_text(total, [weak] {
      auto engine_ref = weak.lock();
      return engine_ref ? evict_text_model(*engine_ref) : true;
    }));
  }

  llama_model_params params = llama_model_default_params();
  // Declared outside the branch because params.devices points into it until the load call returns.
  std::vector<ggml_backend_dev_t> devices;
  if (engine.pool_devices) {
    log::info(kEngineLogTarget, "local-ai: loading {} across {} pooled device(s), weights {:.2f} GB", key,
              engine.pool_devices->size(), static_cast<double>(weights) / 1e9);
    for (size_t index : *engine.pool_devices) {
      if (index >= ggml_backend_dev_count()) {
        // Once the slot has been acquired, each failure path must give it back before returning.
        services.residency_forget_text();
        return fail("pool devices rejected: no device " + std::to_string(index) + " in the device registry");
      }
      devices.push_back(ggml_backend_dev_get(index));
    }
    // llama.cpp reads the device list up to a null entry.
    devices.push_back(nullptr);
    params.devices = devices.data();
    params.n_gpu_layers = std::numeric_limits<int32_t>::max();
  } else {
    auto plan = services.plan_load(path, cache);
    if (!plan) {
      services.residency_forget_text();
      return std::move(plan).error();
    }
    log::info(kEngineLogTarget,
              "local-ai: loading {} with {}/{} layers on {} (vram free {:.1f} GB, weights {:.2f} GB, kv@{} {:.0f} MB)", key,
              plan->n_gpu_layers, plan->n_layers, plan->accelerator.value_or("cpu"),
              static_cast<double>(plan->vram_free_bytes) / 1e9, static_cast<double>(weights) / 1e9, n,
              static_cast<double>(cache) / 1e6);
    params.n_gpu_layers = static_cast<int32_t>(
        std::min<uint64_t>(plan->n_gpu_layers, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
  }
  params.progress_callback = count_load_progress;
  params.progress_callback_user_data = nullptr;

  LlamaErrorCapture errors;
  llama_model* model = llama_model_load_from_file(path.c_str(), params);
  if (model == nullptr) {
    services.residency_forget_text();
    return fail("failed to load model " + key + ": " + errors.text("the model file could not be loaded"));
  }
  // Recorded only after a successful load, so a failed one can never match the key check above.
  // The resident size already includes the estimated cache.
  engine.model.reset(model);
  engine.loaded_key = key;
  engine.facts = facts;
  engine.resident_bytes = total;
  engine.weight_bytes = weights;
  log::info(kEngineLogTarget, "local-ai: loaded {}", key);
  return ok();
}

}  // namespace qm::local_ai
