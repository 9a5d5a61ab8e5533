// The model-management commands every in-process engine offers alike: download one file of a model
// into the engine's folder, tell whether a model's files are all there, unload the engine, and delete
// a model. Each engine supplies its state slot, its folder and its residency slot; what differs
// between engines (which files make a model ready, the folder-creation message) is passed in.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "local_ai/download/downloader.h"
#include "local_ai/residency/residency.h"

namespace qm::engine_models {

namespace dl = local_ai::download;
using local_ai::residency::ResidencySlot;

// Creates `folder` (and its parents) and downloads `spec` into it through the shared downloader. A
// folder error is the reply as it is; a creation failure is `create_failure` followed by the cause.
Status download_into(const Result<std::filesystem::path>& folder, std::string_view create_failure,
                     dl::DownloadRegistry& registry, const dl::DownloadSpec& spec, const dl::DlChannel& on_event,
                     const dl::DownloadSettings& settings = dl::default_download_settings());

// The download of an engine whose models the page may also add itself (fetched from another host,
// with that host's token): the id rule in the engine's words, the refusal of another host for a model
// the user did not add (its id does not start with "custom-"), then `download_into` the id's folder.
// Nothing is created before both checks pass.
Status download_engine_file(std::string_view model, std::string_view engine_word, std::string_view create_failure,
                            const std::function<Result<std::filesystem::path>()>& folder,
                            dl::DownloadRegistry& registry, dl::DownloadSpec spec, const dl::DlChannel& on_event,
                            const dl::DownloadSettings& settings);

// True when every one of `names` exists in `folder` (presence only: sizes and contents are not read).
Result<bool> files_present(const Result<std::filesystem::path>& folder, const std::vector<std::string>& names);

// Removes `folder` with everything in it; a folder that does not exist is no error.
Status remove_model_folder(const Result<std::filesystem::path>& folder);

// Empties an engine slot: waits for the engine lock (so a running job finishes first), drops the
// engine unless the lock is poisoned, and forgets the residency slot in any case. Never fails.
template <class Engine>
void unload_engine(Guarded<std::optional<Engine>>& slot, ResidencySlot residency) {
  if (auto engine = slot.lock()) engine.value()->reset();
  local_ai::residency::residency_forget(residency);
}

// Unloads the engine only when it holds `model` (a poisoned lock is passed over).
template <class Engine>
void unload_engine_holding(Guarded<std::optional<Engine>>& slot, ResidencySlot residency, std::string_view model) {
  auto engine = slot.lock();
  if (!engine) return;
  auto& held = *engine.value();
  if (held && held->model_id == model) {
    held.reset();
    local_ai::residency::residency_forget(residency);
  }
}

// Deletes a model: the engine is unloaded first when it holds that model, then the folder goes.
template <class Engine>
Status delete_engine_model(Guarded<std::optional<Engine>>& slot, ResidencySlot residency, std::string_view model,
                           const std::function<Result<std::filesystem::path>()>& folder) {
  unload_engine_holding(slot, residency, model);
  return remove_model_folder(folder());
}

}  // namespace qm::engine_models
