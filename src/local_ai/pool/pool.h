// The owner's side of the inference pool: start, stop and status, the coordinator's supervision,
// and the hand-over of generations from the page's generation commands.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "local_ai/manager/commands.h"
#include "local_ai/pool/address.h"
#include "local_ai/pool/pool_state.h"
#include "local_ai/records/models.h"
#include "local_ai/records/pool_wire.h"

namespace qm::local_ai::pool {

inline constexpr std::chrono::milliseconds kProbeTimeout{3000};
inline constexpr std::chrono::milliseconds kStartPollStep{100};
inline constexpr std::chrono::milliseconds kShutdownWait{3000};
inline constexpr std::chrono::seconds kQueuedReportEvery{5};
// How long, once the coordinator has ended during its load, what it wrote before it ended is still
// awaited, when its output does not end with it (a process it left behind holds the output open).
inline constexpr std::chrono::seconds kEndedCoordinatorOutputWait{5};

// "local_ai_pool_start": loads the request's model across the workers (and this machine's GPUs
// unless "includeLocal" is false) in a new coordinator and replaces the running pool.
Result<PoolStatus> pool_start(PoolState& state, const PoolStartRequest& request);

// "local_ai_pool_stop": cancels a start under way, shuts the pool down and stops its proxies.
void pool_stop(PoolState& state);

// "local_ai_pool_status": the live pool's status, else the inactive one.
PoolStatus pool_status(PoolState& state);
PoolStatus pool_status_of(const Pool& pool);

// Starts a coordinator with `load` and waits for its outcome, checking `cancel` and whether the
// coordinator still runs every 100 ms.
Result<std::unique_ptr<Pool>> start_pool_process(const ToChild::Load& load, const std::shared_ptr<std::atomic<bool>>& cancel);

// Ends a coordinator taken out of its slot: "shutdown", up to 3 seconds, then a kill.
void shutdown_pool(Pool& pool);

// Writes one line to the coordinator; "pool coordinator is not reachable: <error>" on failure.
Status write_child_message(int input, const ToChild& message);

// The pool's part in "local_ai_generate" and "local_ai_cancel_generate".
class StatePoolRoute final : public PoolRoute {
 public:
  explicit StatePoolRoute(PoolState& state) : state_(state) {}
  PoolHandOff submit(uint32_t id, const GenerateRequest& request, std::shared_ptr<GenEventSink> sink) override;
  bool cancel(uint32_t id) override;

 private:
  PoolState& state_;
};

}  // namespace qm::local_ai::pool
