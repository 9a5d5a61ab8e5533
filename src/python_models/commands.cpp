#include "python_models/commands.h"

#include <system_error>

namespace qm::python_models {

namespace fs = std::filesystem;
namespace dl = local_ai::download;

namespace {

std::optional<std::string> usable_token(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = token->find_first_not_of(kSpace);
  if (first == std::string::npos) return std::nullopt;
  const size_t last = token->find_last_not_of(kSpace);
  return token->substr(first, last - first + 1);
}

}  // namespace

Result<ModelInfo> python_model_info(const shell::PathResolver& resolver, const std::string& model, ManifestTable table) {
  QM_TRY(Manifest manifest, read_model_manifest(model, table));
  QM_TRY(fs::path folder, python_model_dir(resolver, model, table));
  ModelInfo info;
  info.id = model;
  info.available = model_available(manifest);
  bool all_present = true;
  for (const auto& file : manifest.files) {
    const bool present = python_model_present(folder, file);
    all_present = all_present && present;
    info.files.push_back(FileInfo{file.path, file.bytes, present});
  }
  info.ready = info.available && all_present;
  return info;
}

Result<bool> python_model_download(const shell::PathResolver& resolver, dl::DownloadRegistry& registry,
                                   const std::string& model, const std::optional<std::string>& hf_token,
                                   const dl::DlChannel& on_event, const dl::DownloadSettings& settings,
                                   std::string_view hub_base, ManifestTable table) {
  const std::optional<std::string> token = usable_token(hf_token);
  QM_TRY(Manifest manifest, read_model_manifest(model, table));
  if (!model_available(manifest)) return fail("not-available");
  QM_TRY(fs::path folder, python_model_dir(resolver, model, table));
  for (const auto& file : manifest.files) {
    if (python_model_present(folder, file)) continue;
    const fs::path destination = model_file_path(folder, file);
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail("create model folder: " + ec.message());
    // A leftover of the wrong size; the part file beside it is kept so the download can resume.
    fs::remove(destination, ec);
    dl::DownloadSpec spec;
    spec.url = manifest_file_url(manifest, file, hub_base);
    spec.file = file.path;
    spec.sha256 = file.sha256;
    // Files of the model's own repository are public; the user's token is only for the others.
    if (file.from) spec.token = token;
    QM_TRY_VOID(dl::download_registered(registry, file.path, spec, destination, on_event, settings));
    if (!fs::exists(destination, ec)) return true;
  }
  return false;
}

Status cancel_model_downloads(const shell::PathResolver& resolver, dl::DownloadRegistry& registry,
                              const std::string& model, ManifestTable table) {
  QM_TRY(fs::path folder, python_model_dir(resolver, model, table));
  // Downloads are registered by destination path; only whole parts below the folder match, so
  // "<folder>-other/..." is not this model's.
  const std::string prefix = folder.string() + "/";
  auto running = registry.lock();
  if (!running) return ok();
  for (auto& [destination, flag] : *running.value())
    if (destination.starts_with(prefix)) flag->store(true);
  return ok();
}

Status remove_python_model(const shell::PathResolver& resolver, dl::DownloadRegistry& registry,
                           const std::string& model, ManifestTable table) {
  QM_TRY_VOID(cancel_model_downloads(resolver, registry, model, table));
  QM_TRY(fs::path folder, python_model_dir(resolver, model, table));
  // remove_all takes a link as itself, so a linked folder's target is left alone.
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return fail("delete failed: " + ec.message());
  return ok();
}

}  // namespace qm::python_models
