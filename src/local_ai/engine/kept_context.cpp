#include "local_ai/engine/kept_context.h"

#include <ggml.h>
#include <llama.h>

#include "core/log.h"
#include "ggml_kit/backends.h"
#include "local_ai/engine/llama_log.h"
#include "local_ai/engine/saturating.h"
#include "local_ai/engine/services.h"

namespace qm::local_ai {

namespace {

int32_t wanted_threads(const TextEngine& engine) {
  return engine.n_threads > 0 ? engine.n_threads : llama_context_default_params().n_threads;
}

// A cache cut back in the middle stays valid only for plain attention: a sliding window may have
// dropped the early positions, and recurrent state cannot be rewound.
bool cache_can_be_cut(const llama_model* model) {
  return llama_model_n_swa(model) == 0 && !llama_model_is_recurrent(model) && !llama_model_is_hybrid(model);
}

size_t shared_start(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// Gives the context a pool of `threads` decode threads, replacing one of another size; without one
// (the pool could not be made) llama.cpp makes a pool for every decode, as before.
void attach_threadpool(KeptContext& kept, int32_t threads) {
  if (kept.threadpool && kept.threadpool_threads == threads) return;
  llama_detach_threadpool(kept.context.get());
  kept.threadpool.reset();
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  kept.threadpool.reset(nn::new_threadpool(&params));
  kept.threadpool_threads = threads;
  if (kept.threadpool) llama_attach_threadpool(kept.context.get(), kept.threadpool.get(), kept.threadpool.get());
}

}  // namespace

Result<uint32_t> ready_generation_context(TextEngine& engine, const ContextShape& shape, uint64_t cache_bytes,
                                          const std::vector<int32_t>& prompt) {
  const int32_t threads = wanted_threads(engine);
  if (engine.kept_context && engine.kept_context->shape == shape) {
    KeptContext& kept = *engine.kept_context;
    llama_context* ctx = kept.context.get();
    if (llama_n_threads(ctx) != threads || llama_n_threads_batch(ctx) != threads) llama_set_n_threads(ctx, threads, threads);
    attach_threadpool(kept, threads);
    kept.bytes = cache_bytes;
    llama_memory_t memory = llama_get_memory(ctx);
    size_t keep = prompt.empty() ? 0 : std::min(shared_start(kept.tokens, prompt), prompt.size() - 1);
    if (keep > 0 && !(cache_can_be_cut(engine.model.get()) && llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(keep), -1)))
      keep = 0;
    // Stale cells are masked out of attention, so their contents need no clearing.
    if (keep == 0) llama_memory_clear(memory, false);
    kept.tokens.resize(keep);
    return static_cast<uint32_t>(keep);
  }

  // A context of another shape goes before the new one is made, so the two never coexist.
  engine.release_kept_context();
  llama_context_params params = llama_context_default_params();
  params.n_ctx = shape.n_ctx;
  params.n_batch = shape.n_batch;
  params.swa_full = false;
  params.n_threads = threads;
  params.n_threads_batch = threads;
  LlamaErrorCapture errors;
  llama_context* ctx = llama_init_from_model(engine.model.get(), params);
  if (ctx == nullptr) return fail("context creation failed: " + errors.text("the context could not be created"));
  engine.kept_context.emplace();
  engine.kept_context->context.reset(ctx);
  engine.kept_context->shape = shape;
  engine.kept_context->bytes = cache_bytes;
  attach_threadpool(*engine.kept_context, threads);
  return 0u;
}

void count_kept_context(TextEngine& engine, const SharedEngine& residency) {
  if (!residency || !engine.kept_context) return;
  engine.resident_bytes = sat_add(engine.weight_bytes, engine.kept_context->bytes);
  std::weak_ptr<Guarded<TextEngine>> weak = residency;
  engine_services().residency_set_text_releaser([weak]() -> std::optional<uint64_t> {
    auto engine_ref = weak.lock();
    if (!engine_ref) return uint64_t{0};
    return release_text_context(*engine_ref);
  });
}

}  // namespace qm::local_ai
