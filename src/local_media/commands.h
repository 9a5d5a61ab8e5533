// The commands of the media helpers' screen: which helpers are installed, which model files and
// word lists are in place, their downloads, deleting model files, and stopping a job.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "local_ai/download/downloader.h"
#include "local_media/local_media_state.h"
#include "local_media/media_files.h"
#include "shell/paths.h"

namespace qm::local_media {

// Where the word lists are fetched from (a setting of the build); the path below it is fixed.
inline constexpr std::string_view kWordListBase = "https://quillmoor.app";

// "local_media_supported" (inline): the capabilities of the helpers that are built, in fixed order.
std::vector<std::string> local_media_supported();

// "local_media_model_ready" (inline): the list is not empty and each file is in the model's folder.
Result<bool> local_media_model_ready(const shell::PathResolver& paths, const std::string& model,
                                     const std::vector<std::string>& files);

// "local_media_word_lists" (inline): one item per word list, in table order.
Result<std::vector<WordList>> local_media_word_lists(const shell::PathResolver& paths);

// "local_media_download_word_list" (task): one of the table's word lists, checked against its digest.
Status local_media_download_word_list(const shell::PathResolver& paths, local_ai::download::DownloadRegistry& registry,
                                      const std::string& file, const local_ai::download::DlChannel& on_event,
                                      const local_ai::download::DownloadSettings& settings =
                                          local_ai::download::default_download_settings(),
                                      std::string_view base = kWordListBase);

// "local_media_download_file" (task): one file into the model's folder. A download from another
// host must name a model the user added.
Status local_media_download_file(const shell::PathResolver& paths, local_ai::download::DownloadRegistry& registry,
                                 const std::string& url, const std::string& model, const std::string& file,
                                 bool custom, const std::optional<std::string>& sha256,
                                 const std::optional<std::string>& token, const local_ai::download::DlChannel& on_event,
                                 const local_ai::download::DownloadSettings& settings =
                                     local_ai::download::default_download_settings());

// "local_media_delete_model" (inline): removes the model's folder; refused while a job runs.
Status local_media_delete_model(const shell::PathResolver& paths, LocalMediaState& state, const std::string& model);

// "local_media_delete_files" (inline): removes the named files of the model (the folder too once it
// is empty); refused while a job runs.
Status local_media_delete_files(const shell::PathResolver& paths, LocalMediaState& state, const std::string& model,
                                const std::vector<std::string>& files);

}  // namespace qm::local_media
