// What a probed Python interpreter reports, the scan report the page receives, and the side file
// "python.json" that keeps the interpreters the user added by hand.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace qm::python_env {

// One GPU as torch or the NVIDIA tool sees it.
struct GpuDevice {
  std::string name;
  std::uint64_t memory_bytes = 0;

  bool operator==(const GpuDevice&) const = default;
  static auto describe() {
    using R = GpuDevice;
    return rec::record<R>("GpuDevice", rec::field("name", &R::name), rec::field("memoryBytes", &R::memory_bytes));
  }
};

struct TorchInfo {
  bool cuda = false;
  std::optional<std::string> cuda_version;
  std::optional<std::string> hip_version;
  bool mps = false;
  std::vector<GpuDevice> devices;  // empty when cuda is false

  bool operator==(const TorchInfo&) const = default;
  static auto describe() {
    using R = TorchInfo;
    return rec::record<R>("TorchInfo", rec::field("cuda", &R::cuda), rec::field("cudaVersion", &R::cuda_version),
                          rec::field("hipVersion", &R::hip_version), rec::field("mps", &R::mps),
                          rec::field("devices", &R::devices));
  }
};

// One probed interpreter. Read from the probe line, where "path" and "added" are absent.
struct Interpreter {
  std::string path;
  std::string python;  // "3.11.2"
  std::string prefix;
  bool venv = false;
  std::string machine;
  std::map<std::string, std::optional<std::string>> packages;  // name -> version, null: not installed
  std::optional<TorchInfo> torch;
  std::optional<std::string> torch_error;
  bool added = false;

  bool operator==(const Interpreter&) const = default;
  static auto describe() {
    using R = Interpreter;
    return rec::record<R>("Interpreter", rec::defaulted("path", &R::path), rec::field("python", &R::python),
                          rec::field("prefix", &R::prefix), rec::field("venv", &R::venv),
                          rec::field("machine", &R::machine), rec::field("packages", &R::packages),
                          rec::field("torch", &R::torch), rec::field("torchError", &R::torch_error),
                          rec::defaulted("added", &R::added));
  }
};

struct NvidiaInfo {
  std::string driver;
  std::optional<std::string> cuda;
  std::vector<GpuDevice> gpus;  // at least one

  bool operator==(const NvidiaInfo&) const = default;
  static auto describe() {
    using R = NvidiaInfo;
    return rec::record<R>("NvidiaInfo", rec::field("driver", &R::driver), rec::field("cuda", &R::cuda),
                          rec::field("gpus", &R::gpus));
  }
};

// An added interpreter that failed its probe.
struct Unusable {
  std::string path;
  std::string reason;

  bool operator==(const Unusable&) const = default;
  static auto describe() {
    using R = Unusable;
    return rec::record<R>("Unusable", rec::field("path", &R::path), rec::field("reason", &R::reason));
  }
};

// The reply of "python_scan".
struct PythonReport {
  bool supported = true;
  std::vector<Interpreter> interpreters;
  std::optional<NvidiaInfo> nvidia;
  std::vector<Unusable> unusable;

  bool operator==(const PythonReport&) const = default;
  static auto describe() {
    using R = PythonReport;
    return rec::record<R>("PythonReport", rec::field("supported", &R::supported),
                          rec::field("interpreters", &R::interpreters), rec::field("nvidia", &R::nvidia),
                          rec::field("unusable", &R::unusable));
  }
};

// The whole content of "python.json".
struct Saved {
  std::vector<std::string> added;

  bool operator==(const Saved&) const = default;
  static auto describe() {
    using R = Saved;
    return rec::record<R>("Saved", rec::field("added", &R::added));
  }
};

}  // namespace qm::python_env
