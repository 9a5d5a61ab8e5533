// The five commands that serve user-added models: download one file into the model's folder,
// cancel the model's downloads, tell which files are present, give the model's folder, remove it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "local_ai/download/downloader.h"
#include "local_ai/records/models.h"
#include "shell/paths.h"

namespace qm::local_ai::custom_files {

// "local_ai_custom_download" (task): one file of custom model `request.id` at its relative path,
// from any public HTTPS host. True when the file is not in place afterwards (cancelled), false
// when it is. Errors in the id or path are answered before any record goes out.
Result<bool> local_ai_custom_download(const shell::PathResolver& resolver, download::DownloadRegistry& registry,
                                      const CustomFileDownload& request, const download::DlChannel& on_event,
                                      const download::DownloadSettings& settings = download::default_download_settings());

// "local_ai_custom_cancel" (inline): sets the cancel flag of every running download into the
// model's folder (and nothing else). A poisoned registry makes it a no-op.
Status local_ai_custom_cancel(const shell::PathResolver& resolver, download::DownloadRegistry& registry,
                              const std::string& id);

// "local_ai_custom_status" (inline): per path, the file's size when it is a regular file, else none.
Result<std::vector<std::optional<std::uint64_t>>> local_ai_custom_status(const shell::PathResolver& resolver,
                                                                          const std::string& id,
                                                                          const std::vector<std::string>& paths);

// "local_ai_custom_folder" (inline): the model's folder, created, as text.
Result<std::string> local_ai_custom_folder(const shell::PathResolver& resolver, const std::string& id);

// "local_ai_remove_custom_model" (inline): removes the model's folder under its runtime's store
// folder (a link there is removed as a link). Nothing there is no error.
Status local_ai_remove_custom_model(const shell::PathResolver& resolver, ModelRuntime runtime, const std::string& id);

}  // namespace qm::local_ai::custom_files
