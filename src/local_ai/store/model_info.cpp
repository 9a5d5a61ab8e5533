/*
 * Connects the model store, the header reader and the load planner: a checked name becomes a path,
 * the path gives facts, and the facts give a plan. The same reader and planner are also handed to
 * the text engine as callbacks, so its loads obey the same limits switch.
 */
#include "local_ai/store/model_info.h"

#include <system_error>

#include "local_ai/engine/services.h"
#include "local_ai/hardware/load_plan.h"
#include "local_ai/hardware/model_facts.h"
#include "local_ai/residency/residency.h"
#include "local_ai/store/model_store.h"

namespace qm::local_ai {

namespace fs = std::filesystem;

Result<ModelInfoReply> local_ai_model_info(const shell::PathResolver& paths, std::string_view file) {
  QM_TRY(std::string name, check_model_file_name(file));
  QM_TRY(const fs::path root, models_dir(paths));
  const fs::path path = root / name;
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail("model file not installed: " + name);
  auto facts = hardware::read_model_facts(path);
  if (!facts) return fail("could not read GGUF header: " + name);
  // Plans from the facts already read, so the header is not opened twice. They are moved into the
  // reply only afterwards.
  QM_TRY(LoadPlan plan, hardware::plan_for(*facts, hardware::model_info_cache_bytes(*facts),
                                           hardware::system_memory(), residency::over_budget_allowed()));
  return ModelInfoReply{std::move(name), std::move(*facts), std::move(plan)};
}

void install_engine_services() {
  EngineServices& services = engine_services();
  services.read_model_facts = [](const fs::path& path) { return hardware::read_model_facts(path); };
  // The switch is read inside the callback, so a change made after installation still counts.
  services.plan_load = [](const fs::path& path, uint64_t cache_bytes) {
    return hardware::plan_load(path, cache_bytes, residency::over_budget_allowed());
  };
}

}  // namespace qm::local_ai
