// The three generation commands of the page: "local_ai_generate" starts a generation and answers
// its id at once, "local_ai_cancel_generate" stops one by id, "local_ai_status" reports what the
// engine holds. All three run on the main thread and never wait for the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "local_ai/engine/request.h"
#include "local_ai/records/models.h"
#include "local_ai/manager/state.h"
#include "local_ai/progress/gen_event.h"

namespace qm::local_ai {

// How the inference pool takes part. The pool module implements it over its own state and lock;
// the commands run without a pool when none is given.
struct PoolHandOff {
  enum class Kind {
    not_served,  // no live coordinator holds this exact model file: run locally
    submitted,   // the pool now delivers the generation's events through the sink
    failed,      // send `message` ("pool-lost", "pool state poisoned") as one error event
  };
  Kind kind = Kind::not_served;
  std::string message;
};

class PoolRoute {
 public:
  virtual ~PoolRoute() = default;
  virtual PoolHandOff submit(uint32_t id, const GenerateRequest& request, std::shared_ptr<GenEventSink> sink) = 0;
  // True when the id was a pending generation of the pool (the cancel went to the coordinator).
  virtual bool cancel(uint32_t id) = 0;
};

struct LocalAiCommandEnv {
  PoolRoute* pool = nullptr;
};

Result<uint32_t> local_ai_generate(LocalAiState& state, const GenerateRequest& request, GenChannel on_event,
                                   const LocalAiCommandEnv& env = {});
void local_ai_cancel_generate(LocalAiState& state, uint32_t gen_id, const LocalAiCommandEnv& env = {});
LocalAiStatus local_ai_status(LocalAiState& state);

// JSON text of the status reply, members in their fixed order.
std::string encode_local_ai_status(const LocalAiStatus& status);

// Everything one local generation thread needs, copied out of the state.
struct GenerationJob {
  SharedEngine engine;
  std::shared_ptr<std::atomic<bool>> busy;
  std::shared_ptr<Guarded<std::map<uint32_t, CancelFlag>>> cancel_registry;
  std::string model_file;
  std::filesystem::path model_path;
  GenerateRequest request;
  std::shared_ptr<GenEventSink> page;
  CancelFlag cancel;
  uint32_t id = 0;
  std::chrono::milliseconds heartbeat_period = kHeartbeatPeriod;
};

// The body of "local-ai-gen-<id>": heartbeat, engine lock, the generation, bookkeeping.
void generation_thread(GenerationJob job);

}  // namespace qm::local_ai
