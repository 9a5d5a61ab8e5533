// The three commands of a model import, always used in this order: "local_ai_pick_import_source"
// (the system's picker; remembers what the user chose), "local_ai_inspect_import" (what the chosen
// place holds) and "local_ai_import_model" (plan, copy with digest and progress, report). The page
// can read from disk only what the user picked in this run.
//
// A running import is entered in the downloader's registry under "import:<id>" and under each
// destination path, so the downloader's cancel command cancels it too, and it never runs beside
// another import of that id or a download into the same file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "local_ai/download/downloader.h"
#include "local_ai/import/copy.h"
#include "local_ai/import/file_dialogs.h"
#include "local_ai/import/picked_path.h"
#include "local_ai/import/plan.h"
#include "local_ai/records/models.h"
#include "shell/paths.h"

namespace qm::local_ai::model_import {

inline constexpr std::string_view kImportKeyPrefix = "import:";

// "local_ai_pick_import_source" (task): the folder picker for kind "folder", else the file picker
// with one "Model" filter of the given extensions (leading dots dropped, empty ones left out). The
// chosen path as the picker gave it, or none when the user cancelled (the earlier pick stays).
Result<std::optional<std::string>> local_ai_pick_import_source(FileDialogs& dialogs, PickedImportPath& picked,
                                                               const std::string& kind,
                                                               const std::optional<std::vector<std::string>>& extensions);

// "local_ai_inspect_import" (task): the listing of the picked place.
Result<ImportListing> local_ai_inspect_import(PickedImportPath& picked, const std::string& path, bool all);

// The registry keys of a plan: "import:<id>", then each destination path, each once.
std::vector<std::string> import_registry_keys(const std::string& id, const ImportPlan& plan);

// "local_ai_import_model" (task): the imported files in request order. Progress goes to `on_event`
// as "progress" records; a failure other than "cancelled" also as one "error" record.
Result<std::vector<ImportedFile>> local_ai_import_model(const shell::PathResolver& resolver,
                                                       download::DownloadRegistry& registry, PickedImportPath& picked,
                                                       const ImportRequest& request,
                                                       const download::DlChannel& on_event,
                                                       const CopyOptions& options = {});

}  // namespace qm::local_ai::model_import
