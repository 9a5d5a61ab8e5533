// The system's file and folder pickers, as the import needs them. Called from a blocking-pool
// thread; an implementation shows its dialog on the main thread and waits for the user's choice.
// Tests register a scripted implementation as managed state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace qm::local_ai::model_import {

struct FileFilter {
  std::string name;                     // shown to the user ("Model")
  std::vector<std::string> extensions;  // without dots ("gguf")
};

struct PickOptions {
  std::optional<std::string> title;   // none: the system's default title
  std::optional<FileFilter> filter;   // file picker only
};

// The chosen path; none when the user cancelled; an error when the chosen item is not a local path.
using Picked = Result<std::optional<std::filesystem::path>>;

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual Picked pick_file(const PickOptions& options) = 0;
  virtual Picked pick_folder(const PickOptions& options) = 0;
};

}  // namespace qm::local_ai::model_import
