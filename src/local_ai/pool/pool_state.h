// The inference pool's managed state: the running pool (one coordinator child that holds one model
// spread over this machine's and other machines' devices), the client proxies to the lenders, the
// cancel flag of a start under way, and this machine's own lending. Each slot has its own lock;
// the pool slot's lock comes before the pool's pending-generation and input locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "job_process/fd.h"
#include "job_process/spawn.h"
#include "local_ai/pool/proxy/proxy.h"
#include "local_ai/progress/gen_event.h"

namespace qm::local_ai::pool {

// Generation id -> the page's sink, for generations handed to the coordinator and not yet ended.
using PendingGenerations = Guarded<std::map<uint32_t, std::shared_ptr<GenEventSink>>>;

// One running coordinator.
struct Pool {
  std::string file;                  // the model file the pool serves
  std::vector<std::string> workers;  // endpoints handed to the coordinator
  std::vector<std::string> devices;  // labels from its "ready"
  uint64_t load_ms = 0;
  std::shared_ptr<PendingGenerations> pending = std::make_shared<PendingGenerations>("pool state");
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(false);
  Guarded<job_process::ChildProcess> child{"pool state"};
  Guarded<job_process::UniqueFd> input{"pool state"};
};

// This machine lending its devices: the RPC worker child behind a serve proxy.
struct Lending {
  job_process::ChildProcess worker;
  proxy::Proxy proxy;
};

struct PoolState {
  Guarded<std::unique_ptr<Pool>> pool{"pool state"};
  Guarded<std::vector<proxy::Proxy>> client_proxies{"pool state"};
  Guarded<std::shared_ptr<std::atomic<bool>>> start_flag{"pool state"};
  Guarded<std::optional<Lending>> lending{"pool state"};
};

}  // namespace qm::local_ai::pool
