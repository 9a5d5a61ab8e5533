// The ggml devices of the two child modes: labels, the local devices a pool takes, the devices a
// worker lends, and the RPC back end's procedures.
#pragma once

#include <ggml-backend.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/result.h"

namespace qm::local_ai::pool::child {

inline constexpr const char* kNoRpcBackend =
    "this build of Quillmoor has no RPC backend (llama.cpp built without GGML_RPC=ON)";
inline constexpr const char* kAddServer = "ggml_backend_rpc_add_server";
inline constexpr const char* kStartServer = "ggml_backend_rpc_start_server";

using RpcAddServerFn = ggml_backend_reg_t (*)(const char* endpoint);
using RpcStartServerFn = void (*)(const char* endpoint, const char* cache_dir, size_t n_threads, size_t n_devices,
                                  ggml_backend_dev_t* devices);

// "{name} ({description}) {total:.1} GB", total memory in units of 10^9 bytes.
std::string describe_device(ggml_backend_dev_t device);

// A procedure of the "RPC" registry. Failures: the no-RPC-backend text, or
// "the RPC backend has no <name>".
Result<void*> rpc_procedure(const char* name);

// The devices a pool load spreads the model over (indices into ggml's device list) with their
// labels, in the order they joined.
struct PoolDevices {
  std::vector<std::size_t> indices;
  std::vector<std::string> labels;
};

// Appends this machine's GPU and integrated-GPU devices, labelled "this computer: <label>". CPU and
// accelerator devices never join a pool.
void add_local_devices(PoolDevices& pool);

// Checks that the worker answers, adds it through ggml's RPC back end and appends every device it
// brought, labelled "<endpoint>: <label>". A worker that brings no device adds nothing.
Status add_worker_devices(PoolDevices& pool, RpcAddServerFn add_server, const std::string& endpoint);

// What a worker lends: every GPU and integrated-GPU device, or when there is none every CPU device;
// accelerators never.
std::vector<ggml_backend_dev_t> devices_to_lend();

}  // namespace qm::local_ai::pool::child
