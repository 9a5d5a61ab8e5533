// The machine's compute devices as llama.cpp's device registry lists them, and the hardware report
// of "local_ai_hardware". This build plans every layer on the CPU; the report still shows every
// device the registry knows, and the best accelerator among them.
#pragma once

#include <optional>
#include <vector>

#include "local_ai/hardware/system_memory.h"
#include "local_ai/records/models.h"

namespace qm::local_ai::hardware {

// "cpu", "gpu", "igpu" or "accel" for the registry's device types 0 to 3, "other" for any other.
const char* device_kind(int registry_type);

// Every device of the registry, in registry order, read afresh on every call.
std::vector<GpuDevice> list_devices();

// Among the devices of kind "gpu", "igpu" or "accel", the one with the most free memory (between
// equal free memory the later one); none when there is no such device.
std::optional<GpuDevice> best_accelerator(const std::vector<GpuDevice>& devices);

// The reply of "local_ai_hardware" from a memory report and a device list.
HardwareInfo hardware_info_from(const SystemMemory& memory, std::vector<GpuDevice> devices);

// Command "local_ai_hardware": the machine as it is now.
HardwareInfo local_ai_hardware();

}  // namespace qm::local_ai::hardware
