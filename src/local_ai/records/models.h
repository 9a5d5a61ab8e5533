// Records with which the page manages local language models and the inference pool: hardware report
// and load plan, engine status, pool start and status, lending, import, installed models, downloads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace qm::local_ai {

// --- Requests (read from command arguments) ---

// The `request` argument of "local_ai_pool_start".
struct PoolStartRequest {
  std::string model_file;
  std::vector<std::string> workers;          // "host:port" each
  std::optional<bool> include_local;         // none leaves the choice to the pool
  std::optional<std::uint32_t> n_ctx;
  std::map<std::string, std::string> tokens;  // access tokens for the pool's connections

  bool operator==(const PoolStartRequest&) const = default;
  static auto describe() {
    using R = PoolStartRequest;
    return rec::record<R>("PoolStartRequest", rec::field("modelFile", &R::model_file),
                          rec::field("workers", &R::workers), rec::defaulted("includeLocal", &R::include_local),
                          rec::field("nCtx", &R::n_ctx), rec::defaulted("tokens", &R::tokens));
  }
};

// Which engine a model is for.
enum class ModelRuntime { text, media, stt, tts, ocr, files };
inline auto describe(ModelRuntime) {
  return rec::names<ModelRuntime>("text", "media", "stt", "tts", "ocr", "files");
}

// "copy": each file is copied; "reference": each file is used where it is.
enum class ImportMode { copy, reference };
inline auto describe(ImportMode) { return rec::names<ImportMode>("copy", "reference"); }

struct ImportFile {
  std::string from;                   // the file's place in the source
  std::string file;                   // its name in the imported model
  std::optional<std::string> sha256;  // expected SHA-256, hexadecimal

  bool operator==(const ImportFile&) const = default;
  static auto describe() {
    return rec::record<ImportFile>("ImportFile", rec::field("from", &ImportFile::from),
                                   rec::field("file", &ImportFile::file), rec::defaulted("sha256", &ImportFile::sha256));
  }
};

// The `request` argument of "local_ai_import_model".
struct ImportRequest {
  ModelRuntime runtime = ModelRuntime::text;
  std::string id;
  std::string source;  // the folder or file to import from
  std::vector<ImportFile> files;
  ImportMode mode = ImportMode::copy;

  bool operator==(const ImportRequest&) const = default;
  static auto describe() {
    using R = ImportRequest;
    return rec::record<R>("ImportRequest", rec::field("runtime", &R::runtime), rec::field("id", &R::id),
                          rec::field("source", &R::source), rec::field("files", &R::files),
                          rec::defaulted("mode", &R::mode, ImportMode::copy));
  }
};

// The `request` argument of "local_ai_custom_download": one file of a user-added model.
struct CustomFileDownload {
  std::string id;
  std::string path;  // the file's path inside the custom model's folder
  std::string url;
  std::optional<std::string> sha256;
  std::optional<std::string> token;  // the user's model-hub access token

  bool operator==(const CustomFileDownload&) const = default;
  static auto describe() {
    using R = CustomFileDownload;
    return rec::record<R>("CustomFileDownload", rec::field("id", &R::id), rec::field("path", &R::path),
                          rec::field("url", &R::url), rec::defaulted("sha256", &R::sha256),
                          rec::defaulted("token", &R::token));
  }
};

// The `request` argument of "local_ai_download_model": a text model file into the store.
struct DownloadRequest {
  std::string url;
  std::string file;  // the file's name in the models folder
  std::optional<std::string> sha256;
  bool custom = false;
  std::optional<std::string> token;

  bool operator==(const DownloadRequest&) const = default;
  static auto describe() {
    using R = DownloadRequest;
    return rec::record<R>("DownloadRequest", rec::field("url", &R::url), rec::field("file", &R::file),
                          rec::field("sha256", &R::sha256), rec::defaulted("custom", &R::custom),
                          rec::defaulted("token", &R::token));
  }
};

// --- Replies (written only) ---

// What a GGUF file costs; written flattened into ModelInfoReply.
struct ModelFacts {
  std::uint64_t file_bytes = 0;
  std::uint32_t n_layers = 0;
  std::uint32_t n_ctx_train = 0;
  std::string architecture;
  std::uint64_t kv_bytes_per_token = 0;

  bool operator==(const ModelFacts&) const = default;
  static auto describe() {
    using R = ModelFacts;
    return rec::record<R>("ModelFacts", rec::field("fileBytes", &R::file_bytes), rec::field("nLayers", &R::n_layers),
                          rec::field("nCtxTrain", &R::n_ctx_train), rec::field("architecture", &R::architecture),
                          rec::field("kvBytesPerToken", &R::kv_bytes_per_token));
  }
};

struct LoadPlan {
  std::uint32_t n_gpu_layers = 0;
  std::uint32_t n_layers = 0;
  bool fully_offloaded = false;
  std::optional<std::string> accelerator;  // none: no accelerator
  std::uint64_t vram_free_bytes = 0;

  bool operator==(const LoadPlan&) const = default;
  static auto describe() {
    using R = LoadPlan;
    return rec::record<R>("LoadPlan", rec::field("nGpuLayers", &R::n_gpu_layers), rec::field("nLayers", &R::n_layers),
                          rec::field("fullyOffloaded", &R::fully_offloaded),
                          rec::field("accelerator", &R::accelerator),
                          rec::field("vramFreeBytes", &R::vram_free_bytes));
  }
};

// The reply of "local_ai_model_info": file, the facts' members at the top level, then the plan.
struct ModelInfoReply {
  std::string file;
  ModelFacts facts;
  LoadPlan plan;

  bool operator==(const ModelInfoReply&) const = default;
  static auto describe() {
    return rec::record<ModelInfoReply>("ModelInfoReply", rec::field("file", &ModelInfoReply::file),
                                       rec::flatten(&ModelInfoReply::facts),
                                       rec::field("plan", &ModelInfoReply::plan));
  }
};

struct GpuDevice {
  std::string name;
  std::string description;
  std::string kind;  // "cpu", "gpu", "igpu", "accel" or "other"
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const GpuDevice&) const = default;
  static auto describe() {
    using R = GpuDevice;
    return rec::record<R>("GpuDevice", rec::field("name", &R::name), rec::field("description", &R::description),
                          rec::field("kind", &R::kind), rec::field("freeBytes", &R::free_bytes),
                          rec::field("totalBytes", &R::total_bytes));
  }
};

// The reply of "local_ai_hardware".
struct HardwareInfo {
  std::uint64_t total_memory = 0;
  std::uint64_t available_memory = 0;
  bool available_memory_estimated = false;
  std::string backend;
  std::string os;
  std::vector<GpuDevice> devices;
  std::uint64_t vram_free = 0;
  std::uint64_t vram_total = 0;
  std::optional<std::string> accelerator;

  bool operator==(const HardwareInfo&) const = default;
  static auto describe() {
    using R = HardwareInfo;
    return rec::record<R>("HardwareInfo", rec::field("totalMemory", &R::total_memory),
                          rec::field("availableMemory", &R::available_memory),
                          rec::field("availableMemoryEstimated", &R::available_memory_estimated),
                          rec::field("backend", &R::backend), rec::field("os", &R::os),
                          rec::field("devices", &R::devices), rec::field("vramFree", &R::vram_free),
                          rec::field("vramTotal", &R::vram_total), rec::field("accelerator", &R::accelerator));
  }
};

struct ResidentInfo {
  std::string slot;  // the engine slot's display name
  std::uint64_t bytes = 0;
  std::uint64_t idle_seconds = 0;

  bool operator==(const ResidentInfo&) const = default;
  static auto describe() {
    return rec::record<ResidentInfo>("ResidentInfo", rec::field("slot", &ResidentInfo::slot),
                                     rec::field("bytes", &ResidentInfo::bytes),
                                     rec::field("idleSeconds", &ResidentInfo::idle_seconds));
  }
};

// The reply of "local_ai_status".
struct LocalAiStatus {
  std::optional<std::string> loaded_model;
  bool busy = false;
  std::string backend;
  std::vector<ResidentInfo> resident;

  bool operator==(const LocalAiStatus&) const = default;
  static auto describe() {
    using R = LocalAiStatus;
    return rec::record<R>("LocalAiStatus", rec::field("loadedModel", &R::loaded_model), rec::field("busy", &R::busy),
                          rec::field("backend", &R::backend), rec::field("resident", &R::resident));
  }
};

// The reply of "local_ai_pool_start" and "local_ai_pool_status".
struct PoolStatus {
  bool active = false;
  std::optional<std::string> model_file;
  std::vector<std::string> workers;
  std::vector<std::string> devices;
  std::optional<std::uint64_t> load_ms;

  bool operator==(const PoolStatus&) const = default;
  static auto describe() {
    using R = PoolStatus;
    return rec::record<R>("PoolStatus", rec::field("active", &R::active), rec::field("modelFile", &R::model_file),
                          rec::field("workers", &R::workers), rec::field("devices", &R::devices),
                          rec::field("loadMs", &R::load_ms));
  }
};

// The reply of "local_ai_pool_serve".
struct LendInfo {
  std::string endpoint;
  std::string token;  // 64 lower-case hexadecimal characters

  bool operator==(const LendInfo&) const = default;
  static auto describe() {
    return rec::record<LendInfo>("LendInfo", rec::field("endpoint", &LendInfo::endpoint),
                                 rec::field("token", &LendInfo::token));
  }
};

struct ImportEntry {
  std::string name;
  std::uint64_t size_bytes = 0;

  bool operator==(const ImportEntry&) const = default;
  static auto describe() {
    return rec::record<ImportEntry>("ImportEntry", rec::field("name", &ImportEntry::name),
                                    rec::field("sizeBytes", &ImportEntry::size_bytes));
  }
};

// The reply of "local_ai_inspect_import".
struct ImportListing {
  bool is_dir = false;
  std::string base;
  std::vector<ImportEntry> entries;

  bool operator==(const ImportListing&) const = default;
  static auto describe() {
    return rec::record<ImportListing>("ImportListing", rec::field("isDir", &ImportListing::is_dir),
                                      rec::field("base", &ImportListing::base),
                                      rec::field("entries", &ImportListing::entries));
  }
};

// One element of the reply of "local_ai_import_model".
struct ImportedFile {
  std::string file;
  std::uint64_t size_bytes = 0;
  std::string sha256;

  bool operator==(const ImportedFile&) const = default;
  static auto describe() {
    return rec::record<ImportedFile>("ImportedFile", rec::field("file", &ImportedFile::file),
                                     rec::field("sizeBytes", &ImportedFile::size_bytes),
                                     rec::field("sha256", &ImportedFile::sha256));
  }
};

// One element of the reply of "local_ai_list_models".
struct InstalledModel {
  std::string file;
  std::uint64_t size_bytes = 0;

  bool operator==(const InstalledModel&) const = default;
  static auto describe() {
    return rec::record<InstalledModel>("InstalledModel", rec::field("file", &InstalledModel::file),
                                       rec::field("sizeBytes", &InstalledModel::size_bytes));
  }
};

// The reply of the model download commands: the JSON string "done" or "cancelled".
enum class DownloadOutcome { done, cancelled };
inline auto describe(DownloadOutcome) { return rec::names<DownloadOutcome>("done", "cancelled"); }

}  // namespace qm::local_ai
