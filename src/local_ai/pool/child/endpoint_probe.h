// ggml's RPC client ends the process when it cannot reach a worker, so the coordinator tries each
// worker endpoint itself first: an unreachable worker then fails the load with a reply instead of
// taking the coordinator down.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace qm::local_ai::pool::child {

inline constexpr std::chrono::milliseconds kWorkerConnectTimeout{5000};

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits "<host>:<port>" at the first ":" as ggml's RPC client does, but takes only a port of
// digits from 1 to 65535, so that the endpoint ggml connects to is the one probed here.
Result<HostPort> split_endpoint(std::string_view endpoint);

// Opens and closes one TCP connection to the endpoint (IPv4, as ggml's client), waiting at most
// `timeout` for it. Failure: "cannot reach the RPC worker at <endpoint>: <why>".
Status probe_worker_endpoint(std::string_view endpoint, std::chrono::milliseconds timeout = kWorkerConnectTimeout);

}  // namespace qm::local_ai::pool::child
