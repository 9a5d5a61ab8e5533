/*
 * Turns ggml's device registry into plain records and builds the hardware report from them. The
 * report is assembled from memory figures and a device list passed in, so it can be made from
 * given values without asking the machine. The accelerator it names is the one with the most free
 * memory.
 */
#include "local_ai/hardware/devices.h"

#include <ggml-backend.h>

#include <string_view>

#include "ggml_kit/backends.h"
#include "records/value.h"

namespace qm::local_ai::hardware {

namespace {

// Registry texts are taken as UTF-8 with invalid bytes replaced; a missing text is empty.
std::string registry_text(const char* text) { return text == nullptr ? std::string() : rec::utf8_lossy(text); }

// These texts must match the ones device_kind returns; "cpu" and "other" do not count as
// accelerators.
bool is_accelerator(const GpuDevice& device) {
  return device.kind == "gpu" || device.kind == "igpu" || device.kind == "accel";
}

}  // namespace

const char* device_kind(int registry_type) {
  switch (registry_type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return "cpu";
    case GGML_BACKEND_DEVICE_TYPE_GPU: return "gpu";
    case GGML_BACKEND_DEVICE_TYPE_IGPU: return "igpu";
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return "accel";
    default: return "other";
  }
}

std::vector<GpuDevice> list_devices() {
  // The program loads ggml's back ends at start; a caller that did not (a test) has them loaded here.
  (void)nn::load_backends();
  std::vector<GpuDevice> devices;
  const size_t count = ggml_backend_dev_count();
  devices.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    if (dev == nullptr) continue;
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(dev, &free, &total);
    GpuDevice d;
    d.name = registry_text(ggml_backend_dev_name(dev));
    d.description = registry_text(ggml_backend_dev_description(dev));
    d.kind = device_kind(static_cast<int>(ggml_backend_dev_type(dev)));
    d.free_bytes = free;
    d.total_bytes = total;
    devices.push_back(std::move(d));
  }
  return devices;
}

// Equal free memory favours the later device: with 8 GB free on both of two GPUs, the second is
// chosen. The result is a copy, independent of the list.
std::optional<GpuDevice> best_accelerator(const std::vector<GpuDevice>& devices) {
  const GpuDevice* best = nullptr;
  for (const auto& d : devices)
    if (is_accelerator(d) && (best == nullptr || d.free_bytes >= best->free_bytes)) best = &d;
  if (best == nullptr) return std::nullopt;
  return *best;
}

HardwareInfo hardware_info_from(const SystemMemory& memory, std::vector<GpuDevice> devices) {
  HardwareInfo info;
  info.total_memory = memory.total;
  info.available_memory = memory.available;
  info.available_memory_estimated = memory.available_estimated;
  info.backend = "cpu";
  info.os = "linux";
  // Without an accelerator, the video memory and accelerator fields keep their defaults.
  if (auto best = best_accelerator(devices)) {
    info.vram_free = best->free_bytes;
    info.vram_total = best->total_bytes;
    info.accelerator = best->name;
  }
  // Moved only now, because choosing the accelerator above still reads the list.
  info.devices = std::move(devices);
  return info;
}

HardwareInfo local_ai_hardware() { return hardware_info_from(system_memory(), list_devices()); }

}  // namespace qm::local_ai::hardware
