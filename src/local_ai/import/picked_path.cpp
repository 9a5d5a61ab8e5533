/*
 * Holds one canonical path under a lock: remember() replaces it and check() compares a candidate
 * with it. Both resolve through canonical_chosen(), so links and dot segments make no difference
 * to the comparison.
 */
#include "local_ai/import/picked_path.h"

#include <system_error>

namespace qm::local_ai::model_import {

Result<std::filesystem::path> canonical_chosen(const std::filesystem::path& path) {
  std::error_code ec;
  // canonical() needs the path to exist, so a missing one is an error here.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail("can't reach the chosen path: " + ec.message());
  return canonical;
}

Status PickedImportPath::remember(const std::filesystem::path& path) {
  // A path that cannot be resolved returns here and leaves the earlier pick in force.
  QM_TRY(std::filesystem::path canonical, canonical_chosen(path));
  auto picked = picked_.lock();
  if (!picked) return fail(kImportStatePoisoned);
  **picked = std::move(canonical);
  return ok();
}

Result<std::optional<std::filesystem::path>> PickedImportPath::current() {
  auto picked = picked_.lock();
  if (!picked) return fail(kImportStatePoisoned);
  return **picked;
}

Status PickedImportPath::check(const std::filesystem::path& path) {
  QM_TRY(std::optional<std::filesystem::path> remembered, current());
  if (!remembered) return fail("refused: choose the model in the file picker first");
  QM_TRY(std::filesystem::path canonical, canonical_chosen(path));
  if (canonical != *remembered) return fail("refused: only the path chosen in the file picker can be imported");
  return ok();
}

PickedImportPath& picked_import_path() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static PickedImportPath* picked = new PickedImportPath();
  return *picked;
}

}  // namespace qm::local_ai::model_import
