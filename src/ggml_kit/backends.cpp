/*
 * Scores the ggml CPU modules found in a folder on the running processor and loads the first one
 * ggml accepts, best score first, then tries the RPC module from the same folder. load_backends()
 * does this once per process and keeps the answer, and cpu_backend() goes through it before asking
 * ggml for a back end. The thread count and thread pool calls reach the loaded module by name
 * through ggml's CPU registry entry. Each keeps its first lookup for the life of the process, so
 * load_backends() has to come before their first use.
 */
#include "ggml_kit/backends.h"

#include <dlfcn.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace qm::nn {

namespace {

constexpr std::string_view kLogTarget = "quill_moor_lib::ggml_kit";
constexpr std::string_view kCpuPrefix = "libggml-cpu-";
constexpr std::string_view kModuleSuffix = ".so";
constexpr const char* kRpcModule = "libggml-rpc.so";

using ScoreFn = int (*)();
using ThreadpoolNewFn = ggml_threadpool* (*)(ggml_threadpool_params*);
using ThreadpoolFreeFn = void (*)(ggml_threadpool*);

// Opens the module only to ask ggml's score of it on this processor, then closes it again.
void score_variant(CpuVariant& variant) {
  // RTLD_NOW resolves the symbols at once, so a missing one shows here with a reason and not in a
  // later call. RTLD_LOCAL keeps them from other modules, as the variants export the same names.
  void* handle = ::dlopen(variant.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror() clears its message when read, so it is called once and the pointer is tested.
    const char* why = ::dlerror();
    variant.problem = std::string("it does not load: ") + (why ? why : "unknown error");
    return;
  }
  if (auto score = reinterpret_cast<ScoreFn>(::dlsym(handle, "ggml_backend_score"))) {
    variant.score = score();
    if (variant.score <= 0) {
      // Unusable variants all end with score 0, so the sort in rank_cpu_variants() orders them by
      // name alone.
      variant.score = 0;
      variant.problem = "this processor lacks instructions it needs";
    }
  } else {
    variant.problem = "it is not a ggml CPU back end";
  }
  ::dlclose(handle);
}

// ggml's own lines while the modules load (it reports a module it could not start on its log): kept
// to say why, instead of going to standard error.
std::string g_ggml_said;

// A CONT piece carries no level of its own; it is kept with the errors so that a message sent in
// pieces is not cut short.
void keep_ggml_line(ggml_log_level level, const char* text, void*) {
  if (text != nullptr && (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_CONT)) g_ggml_said += text;
}

// Sends ggml's log lines to keep_ggml_line for its lifetime, then restores the receiver before it.
class KeptGgmlLog {
 public:
  KeptGgmlLog() {
    // The old receiver is read before the new one is set, or the destructor would restore
    // keep_ggml_line itself.
    ggml_log_get(&callback_, &data_);
    ggml_log_set(keep_ggml_line, nullptr);
  }
  ~KeptGgmlLog() { ggml_log_set(callback_, data_); }
  KeptGgmlLog(const KeptGgmlLog&) = delete;
  KeptGgmlLog& operator=(const KeptGgmlLog&) = delete;

 private:
  ggml_log_callback callback_ = nullptr;
  void* data_ = nullptr;
};

ggml_backend_reg_t cpu_registry() { return ggml_backend_reg_by_name("CPU"); }

// Gives null when no CPU back end is registered or it does not know the name. The cast is
// unchecked, so Fn must match the function's real signature.
template <typename Fn>
Fn cpu_procedure(const char* name) {
  ggml_backend_reg_t reg = cpu_registry();
  return reg ? reinterpret_cast<Fn>(ggml_backend_reg_get_proc_address(reg, name)) : nullptr;
}

Result<std::string> load_once() {
  const std::filesystem::path folder = module_folder();
  std::vector<CpuVariant> variants = rank_cpu_variants(folder);
  const char* forced = std::getenv(kCpuVariantEnv);
  // An unset variable and an empty one both mean no preference.
  const std::string wanted = forced ? forced : "";
  if (!wanted.empty()) {
    // With a variant named there is no fallback: if it does not run, the load fails instead of
    // taking another.
    std::erase_if(variants, [&](const CpuVariant& v) { return v.name != wanted; });
    if (variants.empty()) {
      return fail("the CPU kernels \"" + wanted + "\" named by " + kCpuVariantEnv + " are not in " + folder.string());
    }
  }
  if (variants.empty()) return fail("no CPU kernels (" + std::string(kCpuPrefix) + "*.so) in " + folder.string());

  const std::string features = processor_features();
  // Stays in force until the function returns, so it covers each variant tried and the RPC module.
  const KeptGgmlLog kept_log;
  std::string skipped;
  for (const CpuVariant& v : variants) {
    std::string problem = v.problem;
    if (problem.empty()) {
      // Cleared for each variant, so that a reason never holds lines from the one tried before.
      g_ggml_said.clear();
      // A returned module is not enough: later calls look the back end up as "CPU", so it must be
      // registered under that name too.
      if (ggml_backend_load(v.path.c_str()) != nullptr && cpu_registry() != nullptr) {
        log::info(kLogTarget, "CPU kernels: {} (score {}{}) for a processor with {}{}", v.name, v.score,
                  wanted.empty() ? ", the best this processor runs" : std::string(", named by ") + kCpuVariantEnv,
                  features, skipped.empty() ? "" : "; passed over: " + skipped);
        // A missing or failing RPC module only costs the pool workers; the CPU variant is already
        // loaded and its name is still returned.
        const std::filesystem::path rpc = folder / kRpcModule;
        std::error_code ec;
        if (!std::filesystem::exists(rpc, ec) || ggml_backend_load(rpc.c_str()) == nullptr) {
          log::warn(kLogTarget, "the RPC back end ({}) does not load: no pool workers", rpc.string());
        }
        return v.name;
      }
      while (!g_ggml_said.empty() && (g_ggml_said.back() == '\n' || g_ggml_said.back() == ' ')) g_ggml_said.pop_back();
      problem = g_ggml_said.empty() ? "ggml could not start it" : "ggml could not start it: " + g_ggml_said;
    }
    if (!skipped.empty()) skipped += "; ";
    skipped += v.name + ": " + problem;
    log::warn(kLogTarget, "CPU kernels {} passed over: {}", v.name, problem);
  }
  return fail("none of the CPU kernels in " + folder.string() + " runs on this processor (" + features +
              "): " + skipped);
}

}  // namespace

std::vector<CpuVariant> rank_cpu_variants(const std::filesystem::path& folder) {
  std::vector<CpuVariant> variants;
  std::error_code ec;
  // The error_code overloads keep this from throwing: an unreadable folder gives an empty list,
  // and an error midway ends the walk with what was found so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with(kCpuPrefix) || !file.ends_with(kModuleSuffix)) continue;
    CpuVariant v;
    // For "libggml-cpu-haswell.so" this takes 22 - 12 - 3 = 7 characters from position 12:
    // "haswell". The prefix and suffix cannot overlap, so the length never goes below zero.
    v.name = file.substr(kCpuPrefix.size(), file.size() - kCpuPrefix.size() - kModuleSuffix.size());
    v.path = it->path();
    score_variant(v);
    variants.push_back(std::move(v));
  }
  // Usable ones first, best first; among equals (and the unusable ones) by name, so the order is fixed.
  std::sort(variants.begin(), variants.end(), [](const CpuVariant& a, const CpuVariant& b) {
    if (a.problem.empty() != b.problem.empty()) return a.problem.empty();
    if (a.score != b.score) return a.score > b.score;
    return a.name < b.name;
  });
  return variants;
}

std::string processor_features() {
  std::string out;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  const auto add = [&](bool has, const char* name) {
    if (!has) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
#if defined(__clang__) && __clang_major__ < 16
  // Older clang knows no name for these three: the processor's own answer (CPUID), each counted
  // only when the register state it works in is enabled by the system (XGETBV), as the names are.
  unsigned a = 0, b = 0, c = 0, d = 0;
  unsigned enabled = 0, enabled_high = 0;
  // XGETBV is an invalid instruction unless OSXSAVE is set, so that bit is tested first; without
  // it enabled stays 0 and both states below count as off.
  if (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_OSXSAVE)) __asm__("xgetbv" : "=a"(enabled), "=d"(enabled_high) : "c"(0));
  // Each state needs both of its bits: 0x7 & 0x6 gives 0x6 and passes, while 0x3 & 0x6 gives 0x2
  // and does not.
  const bool avx_state = (enabled & 0x6) == 0x6, tile_state = (enabled & 0x60000) == 0x60000;
  // Each query overwrites a to d, so its bit is tested in the same expression, before the next
  // query.
  const bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) && avx_state;
  const bool avxvnni = __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) && avx_state;
  const bool amx_tile = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (d & (1u << 24)) && tile_state;
#else
  const bool f16c = __builtin_cpu_supports("f16c");
  const bool avxvnni = __builtin_cpu_supports("avxvnni");
  const bool amx_tile = __builtin_cpu_supports("amx-tile");
#endif
  add(__builtin_cpu_supports("sse4.2"), "SSE4.2");
  add(__builtin_cpu_supports("avx"), "AVX");
  add(f16c, "F16C");
  add(__builtin_cpu_supports("fma"), "FMA");
  add(__builtin_cpu_supports("avx2"), "AVX2");
  add(__builtin_cpu_supports("bmi2"), "BMI2");
  add(avxvnni, "AVX-VNNI");
  add(__builtin_cpu_supports("avx512f"), "AVX-512");
  add(__builtin_cpu_supports("avx512vbmi"), "AVX-512 VBMI");
  add(__builtin_cpu_supports("avx512vnni"), "AVX-512 VNNI");
  add(__builtin_cpu_supports("avx512bf16"), "AVX-512 BF16");
  add(amx_tile, "AMX");
#endif
  // On processors other than x86 nothing is added above, so they get this text too.
  return out.empty() ? std::string("no vector extensions") : out;
}

std::filesystem::path module_folder() {
  std::error_code ec;
  // The link names the running program whatever the working directory is; if it cannot be read, ec
  // is set and the build folder is used.
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (!ec) {
    for (std::filesystem::directory_iterator it(own, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(kCpuPrefix)) return own;
    }
  }
  return QM_GGML_MODULE_DIR;
}

Result<std::string> load_backends() {
  // Threads that arrive during the first load wait for it in call_once. A failure is kept like a
  // success, so it is not tried again.
  static std::once_flag once;
  static Result<std::string> loaded = fail("not loaded");
  std::call_once(once, [] { loaded = load_once(); });
  return loaded;
}

// The caller owns the back end and frees it with ggml_backend_free().
Result<ggml_backend*> cpu_backend(int threads) {
  QM_TRY_VOID(load_backends());
  ggml_backend* backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (backend == nullptr) return fail("the CPU back end could not be started");
  set_cpu_threads(backend, threads);
  return backend;
}

void set_cpu_threads(ggml_backend* backend, int threads) {
  // When the lookup gives null, the call does nothing and the back end keeps its thread count.
  static const auto set = cpu_procedure<ggml_backend_set_n_threads_t>("ggml_backend_set_n_threads");
  if (set != nullptr) set(backend, threads);
}

ggml_threadpool* new_threadpool(ggml_threadpool_params* params) {
  static const auto make = cpu_procedure<ThreadpoolNewFn>("ggml_threadpool_new");
  // Callers must be ready for null, which also stands for a CPU back end without this function.
  return make ? make(params) : nullptr;
}

void free_threadpool(ggml_threadpool* pool) {
  static const auto release = cpu_procedure<ThreadpoolFreeFn>("ggml_threadpool_free");
  if (release != nullptr && pool != nullptr) release(pool);
}

}  // namespace qm::nn
