#include "local_ai/engine/services.h"

#include <limits>

namespace qm::local_ai {

EngineServices default_engine_services() {
  EngineServices s;
  s.read_model_facts = [](const std::filesystem::path& p) { return read_gguf_model_facts(p); };
  s.plan_load = [](const std::filesystem::path& p, uint64_t cache) { return plan_cpu_load(p, cache, false); };
  s.residency_acquire_text = [](uint64_t, std::function<bool()>) { return Status(); };
  s.residency_forget_text = [] {};
  s.residency_touch_text = [] {};
  s.residency_set_text_bytes = [](uint64_t) {};
  s.memory_budget = [] { return std::numeric_limits<uint64_t>::max(); };
  s.resident_bytes_except_text = [] { return uint64_t{0}; };
  return s;
}

EngineServices& engine_services() {
  static EngineServices services = default_engine_services();
  return services;
}

}  // namespace qm::local_ai
