#include "engine_models/families.h"

#include <system_error>

namespace qm::engine_models {

namespace fs = std::filesystem;

Status download_into(const Result<fs::path>& folder, std::string_view create_failure, dl::DownloadRegistry& registry,
                     const dl::DownloadSpec& spec, const dl::DlChannel& on_event, const dl::DownloadSettings& settings) {
  if (!folder) return fail(folder.message());
  std::error_code ec;
  fs::create_directories(folder.value(), ec);
  if (ec) return fail(std::string(create_failure) + ec.message());
  return dl::download_model_file(registry, folder.value(), spec, on_event, settings);
}

Result<bool> files_present(const Result<fs::path>& folder, const std::vector<std::string>& names) {
  if (!folder) return fail(folder.message());
  for (const auto& name : names) {
    std::error_code ec;
    if (!fs::exists(folder.value() / name, ec)) return false;
  }
  return true;
}

Status remove_model_folder(const Result<fs::path>& folder) {
  if (!folder) return fail(folder.message());
  std::error_code ec;
  fs::remove_all(folder.value(), ec);
  if (ec) return fail("delete failed: " + ec.message());
  return ok();
}

}  // namespace qm::engine_models
