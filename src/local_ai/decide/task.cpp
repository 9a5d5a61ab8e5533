// The decision request on the shared text engine, and unloading that engine's model.
#include <llama.h>

#include <algorithm>
#include <optional>

#include "core/panic.h"
#include "local_ai/decide/decide.h"
#include "local_ai/engine/saturating.h"
#include "local_ai/engine/services.h"
#include "local_ai/store/model_store.h"

namespace qm::local_ai::decide {

namespace {

// Steps run with the engine lock held and the busy flag set.
Result<DecideResult> decide_locked(TextEngine& engine, const std::filesystem::path& model_path,
                                   const std::string& model_file, const PointerHead& head, const TavikRecord& record,
                                   const SharedEngine& residency) {
  QM_TRY_VOID(ensure_loaded(engine, model_file, model_path, std::nullopt, residency));
  // A decision makes its own context: a generation's kept one would sit beside it uncounted by
  // the memory check below, so it goes first.
  engine.release_kept_context();
  llama_model* model = engine.model.get();
  QM_TRY(const DecidePrompt prompt, build_decide_prompt(model, record));

  uint64_t needed = prompt.state_tokens.size();
  uint64_t longest = 0;
  for (const auto& q : prompt.questions) longest = std::max<uint64_t>(longest, q.tokens.size());
  needed += longest;

  uint64_t file_bytes = 0;
  uint64_t kv_per_token = 0;
  if (engine.facts) {
    file_bytes = engine.facts->file_bytes;
    kv_per_token = engine.facts->kv_bytes_per_token != 0 ? engine.facts->kv_bytes_per_token
                                                         : sat_mul(kFallbackCacheBytesPerLayer, engine.facts->n_layers);
  }
  const uint64_t memory_left = memory_left_for_text(file_bytes);
  const int32_t train = llama_model_n_ctx_train(model);
  QM_TRY(const uint32_t n_ctx,
         check_decide_context(needed, train < 0 ? 0 : static_cast<uint64_t>(train), kv_per_token, memory_left));

  // While the decision runs, the slot holds its context's cache besides the weights.
  engine_services().residency_set_text_bytes(sat_add(file_bytes, sat_mul(kv_per_token, n_ctx)));
  QM_TRY(std::vector<std::vector<float>> probs, decide(model, head, prompt, n_ctx, engine.n_threads));
  return DecideResult{std::move(probs), prompt.state_tokens.size()};
}

}  // namespace

Result<DecideResult> decide_task(const std::filesystem::path& model_path, const std::string& model_file,
                                 const std::filesystem::path& head_path, const TavikRecord& record,
                                 const SharedEngine& engine, const std::shared_ptr<std::atomic<bool>>& busy) {
  // A broken or missing head never waits for, nor delays, a generation.
  QM_TRY(const PointerHead head, read_pointer_head(head_path));

  auto held = engine->lock();
  if (!held) return fail(held.message());
  busy->store(true);
  std::optional<Result<DecideResult>> result;
  if (const auto panicked = guard_entry([&] { result.emplace(decide_locked(**held, model_path, model_file, head, record, engine)); })) {
    // The engine may be half-updated: later tasks must see the lock as poisoned.
    engine->poison();
    result.emplace(fail(panicked->report()));
  }
  busy->store(false);
  const auto& services = engine_services();
  if ((*held)->model) services.residency_set_text_bytes((*held)->resident_bytes);
  services.residency_touch_text();
  return std::move(*result);
}

Result<DecideResult> local_ai_decide(LocalAiState& state, const shell::PathResolver& paths, const DecideRequest& request) {
  QM_TRY(const std::string model_file, check_model_file_name(request.model_file));
  QM_TRY(const std::string head_file, check_model_file_name(request.head_file));
  QM_TRY(const std::filesystem::path root, models_dir(paths));
  const std::filesystem::path model_path = root / model_file;
  const std::filesystem::path head_path = root / head_file;
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec) || !std::filesystem::exists(head_path, ec))
    return fail("Tavik is not downloaded");
  return decide_task(model_path, model_file, head_path, request.record, state.engine, state.busy);
}

void local_ai_unload(LocalAiState& state) {
  // Waits for a running generation or decision; a poisoned lock leaves the engine as it is.
  if (auto engine = state.engine->lock()) (*engine)->unload_model();
  engine_services().residency_forget_text();
}

}  // namespace qm::local_ai::decide
