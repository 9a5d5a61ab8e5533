/*
 * Fills a table of callables through which the engine reaches model facts, load planning and
 * memory residency. Each residency entry has the text slot built in, so engine code cannot touch
 * another slot by mistake.
 */
#include "local_ai/engine/services.h"

#include "local_ai/hardware/load_plan.h"
#include "local_ai/hardware/model_facts.h"
#include "local_ai/residency/residency.h"

namespace qm::local_ai {

EngineServices default_engine_services() {
  using residency::ResidencySlot;
  EngineServices s;
  s.read_model_facts = [](const std::filesystem::path& p) { return hardware::read_model_facts(p); };
  s.plan_load = [](const std::filesystem::path& p, uint64_t cache) {
    // The over-budget setting is read at each call, so a change applies to the next load plan.
    return hardware::plan_load(p, cache, residency::over_budget_allowed());
  };
  s.residency_acquire_text = [](uint64_t bytes, std::function<bool()> unloader) {
    return residency::residency_acquire(ResidencySlot::text, bytes, std::move(unloader));
  };
  s.residency_forget_text = [] { residency::residency_forget(ResidencySlot::text); };
  s.residency_touch_text = [] { residency::residency_touch(ResidencySlot::text); };
  s.residency_set_text_bytes = [](uint64_t bytes) { residency::residency_set_bytes(ResidencySlot::text, bytes); };
  s.residency_set_text_releaser = [](std::function<std::optional<uint64_t>()> releaser) {
    residency::residency_set_releaser(ResidencySlot::text, std::move(releaser));
  };
  s.memory_budget = [] { return residency::memory_budget(); };
  s.resident_bytes_except_text = [] { return residency::resident_bytes_except(ResidencySlot::text); };
  return s;
}

// One table for the whole process, built on first use. Callers get a mutable reference, and
// replacing an entry is not synchronized with threads that are calling it.
EngineServices& engine_services() {
  static EngineServices services = default_engine_services();
  return services;
}

}  // namespace qm::local_ai
