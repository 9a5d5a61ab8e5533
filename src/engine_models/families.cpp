/*
 * Carries out the file work behind the engines' download, readiness and delete commands. Folders
 * arrive as results, and a folder error is passed on before the disk is touched. Downloads go
 * through the model checks first and then through folder creation to the shared downloader.
 * Filesystem calls report through error codes, so their failures become replies instead of
 * exceptions.
 */
#include "engine_models/families.h"

#include <system_error>

#include "engine_models/model_id.h"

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

Status download_engine_file(std::string_view model, std::string_view engine_word, std::string_view create_failure,
                            const std::function<Result<fs::path>()>& folder, dl::DownloadRegistry& registry,
                            dl::DownloadSpec spec, const dl::DlChannel& on_event, const dl::DownloadSettings& settings) {
  QM_TRY_VOID(check_model_id(model, engine_word));
  QM_TRY(spec.custom, dl::check_custom_download(std::string(model), spec.custom));
  // `folder` is called only here, after both checks, so it never has to build a path from a
  // refused id.
  return download_into(folder(), create_failure, registry, spec, on_event, settings);
}

Result<bool> files_present(const Result<fs::path>& folder, const std::vector<std::string>& names) {
  if (!folder) return fail(folder.message());
  for (const auto& name : names) {
    std::error_code ec;
    // A failed lookup, such as a denied permission, counts as missing and not as an error. An
    // empty list of names gives true.
    if (!fs::exists(folder.value() / name, ec)) return false;
  }
  return true;
}

Status remove_model_folder(const Result<fs::path>& folder) {
  if (!folder) return fail(folder.message());
  std::error_code ec;
  // A failure partway can leave the folder with some of its contents already removed.
  fs::remove_all(folder.value(), ec);
  if (ec) return fail("delete failed: " + ec.message());
  return ok();
}

}  // namespace qm::engine_models
