// The plan of one import, made before anything is written: where each picked file goes, under which
// name, with which expected digest and size. Every rule of the request is checked here, so a plan
// that fails leaves no trace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "core/result.h"
#include "local_ai/records/models.h"

namespace qm::local_ai::model_import {

inline constexpr size_t kMaxImportFiles = 64;
inline constexpr uint64_t kMaxJsonBytes = 64ull << 20;    // 64 MiB
inline constexpr uint64_t kMaxModelBytes = 512ull << 30;  // 512 GiB

struct PlannedFile {
  std::filesystem::path source;       // canonical
  std::filesystem::path destination;
  std::string file;                   // the name in the model's folder
  std::string from;                   // the name in the chosen folder
  std::optional<std::string> sha256;  // expected, lower-case
  uint64_t size = 0;
  // Which file was planned: the copy refuses another one found under the same name.
  dev_t device = 0;
  ino_t inode = 0;
};

struct ImportPlan {
  std::filesystem::path folder;  // the destination folder
  std::vector<PlannedFile> files;
  bool own_folder = false;       // the folder belongs to this model alone (every runtime but "text")
};

// Plans `request` into the runtime's store folder `root`.
Result<ImportPlan> plan_import(const std::filesystem::path& root, const ImportRequest& request);

}  // namespace qm::local_ai::model_import
