// The one place the page may import from: the canonical form of the last path the user chose in
// the picker during this run. A new pick replaces it, a cancelled pick leaves it, nothing clears it.
#pragma once

#include <filesystem>
#include <optional>

#include "core/guarded.h"
#include "core/result.h"

namespace qm::local_ai::model_import {

inline constexpr const char* kImportStatePoisoned = "the import state is poisoned";

class PickedImportPath {
 public:
  // Stores the canonical form of `path` ("can't reach the chosen path: <error>").
  Status remember(const std::filesystem::path& path);
  // Success when `path` is the remembered one (both made canonical, compared by component).
  Status check(const std::filesystem::path& path);
  // The remembered canonical path, if any.
  Result<std::optional<std::filesystem::path>> current();

  // For tests of the "poisoned" branch.
  Guarded<std::optional<std::filesystem::path>>& guarded() { return picked_; }

 private:
  Guarded<std::optional<std::filesystem::path>> picked_{"import state"};
};

// The process-wide picked path behind its own lock.
PickedImportPath& picked_import_path();

// The canonical form of `path`, or "can't reach the chosen path: <error>".
Result<std::filesystem::path> canonical_chosen(const std::filesystem::path& path);

}  // namespace qm::local_ai::model_import
