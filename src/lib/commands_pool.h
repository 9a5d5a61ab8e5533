// Bodies of the inference-pool rows: start, status and stop of this machine's pool, lending this
// machine's devices to another pool, and the address other machines reach this one at.
#pragma once

#include "core/result.h"
#include "shell/types.h"

namespace qm::local_ai::pool {
struct PoolState;
}

namespace qm::lib {

class Call;

Result<shell::Reply> local_ai_pool_start_command(Call& c);
Result<shell::Reply> local_ai_pool_status_command(Call& c);
Result<shell::Reply> local_ai_pool_stop_command(Call& c);
Result<shell::Reply> local_ai_pool_serve_command(Call& c);
Result<shell::Reply> local_ai_pool_serve_stop_command(Call& c);
Result<shell::Reply> local_ai_pool_addresses_command(Call& c);

// Fills the exit steps that close every pool proxy and stop the lending of `state`.
void install_pool_exit_steps(local_ai::pool::PoolState& state);

}  // namespace qm::lib
