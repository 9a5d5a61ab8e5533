// Lending this machine's devices to another machine's pool: an RPC worker child of this executable
// on a loopback port, exposed on one private address of this machine through a serve proxy that
// admits only connections which start with the lending token.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "local_ai/pool/address.h"
#include "local_ai/pool/pool_state.h"
#include "local_ai/records/models.h"

namespace qm::local_ai::pool {

inline constexpr std::chrono::seconds kWorkerAnnounceWait{20};

// "local_ai_pool_serve": stops the current lending, then lends on `bind` ("ip:port" of a private
// address). `cache_root` is the application's cache folder; the worker keeps its files in
// "rpc-cache" below it. A worker that has not announced itself within `announce_wait` is taken for
// one that cannot serve.
Result<LendInfo> pool_serve(PoolState& state, std::string_view bind, const std::filesystem::path& cache_root,
                            std::chrono::milliseconds announce_wait = kWorkerAnnounceWait);

// "local_ai_pool_serve_stop": ends the lending, if any.
void pool_serve_stop(PoolState& state);

// Drops the serve proxy, then kills the worker, waits for it and untracks it.
void stop_serving(Lending& lending);

// The exit step: when the lending slot is free (not mid-start) and holds a lending, stops it.
void stop_lending_at_exit(PoolState& state);

// "local_ai_pool_addresses": the IPv4 address of the interface that would carry outgoing traffic,
// when it is one a pool accepts; else nothing.
std::vector<std::string> pool_addresses();
// The rule alone, for the address the system chose.
std::vector<std::string> pool_addresses_from(const std::optional<SocketAddress>& local);

// A loopback address with a port nothing listens on at the moment of asking.
Result<SocketAddress> free_loopback_addr();

}  // namespace qm::local_ai::pool
