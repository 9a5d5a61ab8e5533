// The inference pool: coordinator child, workers, lending.
#pragma once

namespace qm::local_ai::pool {

// Registered once at start-up. It gains its fields when its subsystem is built; until then it only
// marks the state as registered, so the commands that name it find it.
struct PoolState {};

}  // namespace qm::local_ai::pool
