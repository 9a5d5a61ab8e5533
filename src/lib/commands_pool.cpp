// The pool rows. Start, stop and the lending commands block (children, probes, the worker's
// announcement) and run as tasks; status and addresses answer at once on the main thread.
#include "lib/commands_pool.h"

#include "core/panic.h"
#include "core/paths.h"
#include "lib/dispatcher.h"
#include "lib/exit_cleanup.h"
#include "local_ai/pool/lending.h"
#include "local_ai/pool/pool.h"
#include "local_ai/pool/proxy/proxy.h"

namespace qm::lib {

namespace pool = local_ai::pool;

// Registers what must be shut down when the app exits. The lending step keeps a reference to
// state, so state has to live until the exit steps have run. Both start and serve call this before
// doing their work, so the steps are in place even if that work fails halfway.
void install_pool_exit_steps(pool::PoolState& state) {
  set_exit_step(ExitStep::close_pool_proxies, [] { pool::proxy::close_running_proxies(); });
  set_exit_step(ExitStep::stop_lending, [&state] { pool::stop_lending_at_exit(state); });
}

Result<shell::Reply> local_ai_pool_start_command(Call& c) {
  QM_TRY(auto request, c.value<local_ai::PoolStartRequest>("request"));
  auto* state = c.app().state<pool::PoolState>();
  if (!state) return fail("pool state poisoned");
  install_pool_exit_steps(*state);
  // The work sits in a lambda so that an early return from QM_TRY ends only the lambda and its
  // error still passes through reported_as.
  return reported_as("pool start stopped: ", [&]() -> Result<shell::Reply> {
    QM_TRY(local_ai::PoolStatus status, pool::pool_start(*state, request));
    return json_reply(status);
  });
}

Result<shell::Reply> local_ai_pool_status_command(Call& c) {
  QM_TRY(auto* state, c.state<pool::PoolState>());
  return json_reply(pool::pool_status(*state));
}

Result<shell::Reply> local_ai_pool_stop_command(Call& c) {
  // Stopping without a PoolState succeeds quietly, as there is nothing to stop; the serve stop
  // below returns an error in that case.
  if (auto* state = c.app().state<pool::PoolState>()) pool::pool_stop(*state);
  return null_reply();
}

Result<shell::Reply> local_ai_pool_serve_command(Call& c) {
  QM_TRY(std::string bind, c.value<std::string>("bind"));
  auto* state = c.app().state<pool::PoolState>();
  if (!state) return fail("pool state poisoned");
  install_pool_exit_steps(*state);
  return reported_as("lending memory stopped: ", [&]() -> Result<shell::Reply> {
    const auto cache = app_dirs().cache;
    // Checked before serving, so lending never starts with an empty cache path.
    if (cache.empty()) return fail("no cache directory: XDG_CACHE_HOME and HOME are not set");
    QM_TRY(local_ai::LendInfo info, pool::pool_serve(*state, bind, cache));
    return json_reply(info);
  });
}

Result<shell::Reply> local_ai_pool_serve_stop_command(Call& c) {
  QM_TRY(auto* state, c.state<pool::PoolState>());
  pool::pool_serve_stop(*state);
  return null_reply();
}

Result<shell::Reply> local_ai_pool_addresses_command(Call&) { return json_reply(pool::pool_addresses()); }

}  // namespace qm::lib
