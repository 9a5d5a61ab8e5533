/*
 * Ids become folders under the store's "custom" sub-folder, and paths become text. The id is
 * checked first, so a bad one fails before models_dir_for is called.
 */
#include "local_ai/custom_files/store.h"

#include "local_ai/custom_files/rules.h"
#include "local_ai/store/model_store.h"
#include "records/value.h"

namespace qm::local_ai::custom_files {

Result<std::filesystem::path> custom_model_dir(const shell::PathResolver& resolver, const std::string& id) {
  QM_TRY(std::string checked, check_custom_id(id));
  QM_TRY(std::filesystem::path custom, models_dir_for(resolver, "custom"));
  return custom / checked;
}

std::string path_text(const std::filesystem::path& path) { return rec::utf8_lossy(path.native()); }

}  // namespace qm::local_ai::custom_files
