// ggml's back ends as this program loads them: ggml's CPU kernels come built once per x86-64 level,
// each variant a module (libggml-cpu-<variant>.so) beside the program, and the best one the processor
// runs is loaded at start; the RPC back end is a module too. Every engine on ggml (the text engine
// through llama.cpp, the in-process networks) then gets its CPU back end through ggml's registry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

struct ggml_backend;
struct ggml_threadpool;
struct ggml_threadpool_params;

namespace qm::nn {

// Names one variant to use instead of the best (e.g. "x64", the portable one); for diagnosis and tests.
inline constexpr const char* kCpuVariantEnv = "QUILLMOOR_CPU_VARIANT";

// One CPU variant module in a folder.
struct CpuVariant {
  std::string name;  // "x64", "haswell", "zen4", ...
  std::filesystem::path path;
  int score = 0;        // ggml's own ranking of the module on this processor; 0: it cannot run here
  std::string problem;  // why it cannot be used, "" when it can
};

// Every libggml-cpu-<name>.so in the folder: the ones this processor runs first, best first, then the
// others with their reason (not loadable, not a ggml back end, needs instructions the processor lacks).
std::vector<CpuVariant> rank_cpu_variants(const std::filesystem::path& folder);

// The processor's vector instruction sets that decide between the variants ("SSE4.2 AVX F16C FMA AVX2 ...").
std::string processor_features();

// The folder the modules are taken from: the program's own folder when it holds them, else the
// folder of the llama.cpp build this program was built against.
std::filesystem::path module_folder();

// Loads the back ends once per process (later calls give the first answer): the best CPU variant
// that loads, falling back to the next best, and the RPC back end. Logs the choice and why. Gives
// the chosen variant's name, or an error saying why none could be loaded.
Result<std::string> load_backends();

// The CPU back end from the registry, running graphs on `threads` threads (loads the back ends first).
Result<ggml_backend*> cpu_backend(int threads);
// Sets the threads of a CPU back end made by cpu_backend().
void set_cpu_threads(ggml_backend* backend, int threads);

// The CPU back end's thread pools (a kept context's own workers), through the registry.
ggml_threadpool* new_threadpool(ggml_threadpool_params* params);
void free_threadpool(ggml_threadpool* pool);

}  // namespace qm::nn
