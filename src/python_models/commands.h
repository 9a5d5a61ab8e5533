// The commands of the page's Python model screen that look at, download, stop downloading and
// delete a model.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "local_ai/download/downloader.h"
#include "python_models/model_files.h"
#include "shell/paths.h"

namespace qm::python_models {

// "python_model_info" (inline): the model's files and whether each is in place.
Result<ModelInfo> python_model_info(const shell::PathResolver& resolver, const std::string& model,
                                    ManifestTable table = builtin_manifests());

// "python_model_download" (task): fetches every missing file of the model in manifest order through
// the shared downloader, stopping at the first failure (its error) or the first cancelled file.
// True when a download was cancelled, false when every file is in place. The token (trimmed; blank
// means none) goes only with files from another repository.
Result<bool> python_model_download(const shell::PathResolver& resolver, local_ai::download::DownloadRegistry& registry,
                                   const std::string& model, const std::optional<std::string>& hf_token,
                                   const local_ai::download::DlChannel& on_event,
                                   const local_ai::download::DownloadSettings& settings =
                                       local_ai::download::default_download_settings(),
                                   std::string_view hub_base = kHubBase, ManifestTable table = builtin_manifests());

// Sets the cancel flag of every running download into the model's folder; also the whole of
// "python_model_cancel_download" (inline, answers null). A poisoned registry cancels nothing and
// is no failure.
Status cancel_model_downloads(const shell::PathResolver& resolver, local_ai::download::DownloadRegistry& registry,
                              const std::string& model, ManifestTable table = builtin_manifests());

// The body of "python_model_delete" once the caller holds the job runner's lock (which keeps jobs
// off a half-deleted model): cancels the model's downloads and removes its folder with everything
// in it. No folder is no error; "delete failed: <system error>" otherwise.
Status remove_python_model(const shell::PathResolver& resolver, local_ai::download::DownloadRegistry& registry,
                           const std::string& model, ManifestTable table = builtin_manifests());

}  // namespace qm::python_models
