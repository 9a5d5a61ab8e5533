/*
 * Chooses the ggml devices that a pool spreads over or a worker lends, and finds the RPC back
 * end's functions by name at run time. For a pool, local GPUs and then worker devices are appended
 * to two parallel lists, where an index and its label share one position. The indices refer to
 * ggml's global device list, which grows at its end when a worker's registry is added.
 */
#include "local_ai/pool/child/devices.h"

#include <fmt/format.h>

#include "ggml_kit/backends.h"
#include "local_ai/pool/child/endpoint_probe.h"

namespace qm::local_ai::pool::child {

namespace {

bool is_gpu(ggml_backend_dev_t device) {
  const auto type = ggml_backend_dev_type(device);
  return type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU;
}

}  // namespace

std::string describe_device(ggml_backend_dev_t device) {
  size_t free = 0;
  size_t total = 0;
  ggml_backend_dev_memory(device, &free, &total);
  const char* name = ggml_backend_dev_name(device);
  const char* description = ggml_backend_dev_description(device);
  // Decimal units make the figure larger than the binary one: 25769803776 bytes, which is 24 GiB,
  // reads 25.8 GB. A null name or description becomes empty text, since it must not reach the
  // formatter.
  return fmt::format("{} ({}) {:.1f} GB", name ? name : "", description ? description : "",
                     static_cast<double>(total) / 1e9);
}

// The pointer comes back untyped, so the caller has to cast it to the function type that belongs
// to the name.
Result<void*> rpc_procedure(const char* name) {
  // The program loads ggml's back ends at start; a caller that did not (a test) has them loaded here.
  (void)nn::load_backends();
  ggml_backend_reg_t rpc = ggml_backend_reg_by_name("RPC");
  if (rpc == nullptr) return fail(kNoRpcBackend);
  void* procedure = ggml_backend_reg_get_proc_address(rpc, name);
  if (procedure == nullptr) return fail(std::string("the RPC backend has no ") + name);
  return procedure;
}

void add_local_devices(PoolDevices& pool) {
  (void)nn::load_backends();
  const size_t count = ggml_backend_dev_count();
  for (size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    if (!is_gpu(device)) continue;
    pool.indices.push_back(i);
    pool.labels.push_back("this computer: " + describe_device(device));
  }
}

Status add_worker_devices(PoolDevices& pool, RpcAddServerFn add_server, const std::string& endpoint) {
  // ggml takes the endpoint as a C string and would see only the part before the NUL, so it would
  // connect to something other than what was asked for.
  if (endpoint.find('\0') != std::string::npos) {
    return fail("the worker endpoint \"" + std::string(endpoint.c_str()) + "\" holds a NUL character");
  }
  // Returns here on failure, before ggml or the pool's lists have been changed.
  QM_TRY_VOID(probe_worker_endpoint(endpoint));
  // The worker's devices are recognised by the growth of the list: with 3 devices before and 5
  // after, indices 3 and 4 are appended. An endpoint that was already registered leaves the count
  // as it was and so appends nothing.
  const size_t before = ggml_backend_dev_count();
  if (ggml_backend_reg_t worker = add_server(endpoint.c_str())) {
    // The same endpoint named twice comes back as the registry ggml already holds; registering it
    // again would list its devices twice.
    bool known = false;
    for (size_t i = 0; i < ggml_backend_reg_count(); ++i) known = known || ggml_backend_reg_get(i) == worker;
    if (!known) ggml_backend_register(worker);
  }
  const size_t after = ggml_backend_dev_count();
  for (size_t i = before; i < after; ++i) {
    pool.indices.push_back(i);
    pool.labels.push_back(endpoint + ": " + describe_device(ggml_backend_dev_get(i)));
  }
  return ok();
}

std::vector<ggml_backend_dev_t> devices_to_lend() {
  (void)nn::load_backends();
  std::vector<ggml_backend_dev_t> gpus;
  std::vector<ggml_backend_dev_t> cpus;
  const size_t count = ggml_backend_dev_count();
  for (size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t device = ggml_backend_dev_get(i);
    if (is_gpu(device)) {
      gpus.push_back(device);
    } else if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
      cpus.push_back(device);
    }
  }
  // Empty only when the machine has neither kind, which the worker reports as a failure.
  return gpus.empty() ? cpus : gpus;
}

}  // namespace qm::local_ai::pool::child
