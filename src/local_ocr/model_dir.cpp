/*
 * Maps a model id to its folder and tells from the files there which kind of model it holds. The
 * id check comes before a path is built, and downloads go through the same folder function, so
 * both agree on the place. The key built here is what the text engine's loaded model is compared
 * with.
 */
#include "local_ocr/model_dir.h"

#include <system_error>

#include "engine_models/families.h"
#include "engine_models/model_id.h"
#include "local_ai/store/model_store.h"

namespace qm::local_ocr {

namespace {

// A file system error counts as absent. Existence is all that is tested, not size or content.
bool present(const std::filesystem::path& folder, std::string_view file) {
  std::error_code ec;
  return std::filesystem::exists(folder / file, ec);
}

}  // namespace

Status check_model_id(std::string_view id) { return engine_models::check_model_id(id, "ocr"); }

Result<std::filesystem::path> ocr_model_dir(const shell::PathResolver& paths, std::string_view model) {
  QM_TRY_VOID(check_model_id(model));
  QM_TRY(std::filesystem::path root, local_ai::models_dir_for(paths, kOcrSubdir));
  // The id is appended as it stands, which is why it must have passed the check as a single folder
  // name.
  return root / model;
}

Status local_ocr_download_file(const shell::PathResolver& paths, local_ai::download::DownloadRegistry& registry,
                               std::string_view model, const local_ai::download::DownloadSpec& spec,
                               const local_ai::download::DlChannel& on_event,
                               const local_ai::download::DownloadSettings& settings) {
  // The folder is passed as a callable, so a bad id or a store folder that cannot be made comes
  // back as a failed result from inside the download.
  return engine_models::download_engine_file(
      model, "ocr", "create ocr model dir: ", [&] { return ocr_model_dir(paths, model); }, registry, spec, on_event,
      settings);
}

bool ocr_files_present(const std::filesystem::path& folder) {
  return present(folder, kGgufModelFile) && present(folder, kProjectorFile);
}

bool paddle_files_present(const std::filesystem::path& folder) {
  return present(folder, kConfigFile) && present(folder, kTokenizerFile) && present(folder, kWeightsFile);
}

bool ocr_model_complete(const std::filesystem::path& folder) {
  return paddle_files_present(folder) || ocr_files_present(folder);
}

std::string ocr_residency_key(std::string_view model) {
  return "ocr/" + std::string(model) + "/" + std::string(kGgufModelFile);
}

}  // namespace qm::local_ocr
