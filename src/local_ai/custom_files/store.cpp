#include "local_ai/custom_files/store.h"

#include "local_ai/custom_files/rules.h"
#include "local_ai/manager/model_files.h"
#include "records/value.h"

namespace qm::local_ai::custom_files {

Result<std::filesystem::path> store_dir(std::optional<std::string_view> subdir) {
  QM_TRY(std::filesystem::path root, models_dir());
  if (!subdir) return root;
  const std::string name(*subdir);
  bool good = !name.empty() && name.find("..") == std::string::npos;
  for (char c : name) good = good && ((c >= 'a' && c <= 'z') || c == '-');
  if (!good) return fail("invalid models subdir: " + name);
  const auto dir = root / name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("create models dir: " + ec.message());
  return dir;
}

Result<std::filesystem::path> custom_model_dir(const std::string& id) {
  QM_TRY(std::string checked, check_custom_id(id));
  QM_TRY(std::filesystem::path custom, store_dir("custom"));
  return custom / checked;
}

std::string path_text(const std::filesystem::path& path) { return rec::utf8_lossy(path.native()); }

}  // namespace qm::local_ai::custom_files
