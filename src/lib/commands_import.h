// Bodies of the model import and custom model rows: the picker, the listing and the import of
// files on disk; downloads, cancel, status, folder and removal of user-added models.
#pragma once

#include <memory>

#include "core/result.h"
#include "local_ai/import/file_dialogs.h"
#include "shell/types.h"

namespace qm::shell {
class App;
}

namespace qm::lib {

// The pickers registered as managed state (tests register scripted ones), else the desktop's.
std::shared_ptr<local_ai::model_import::FileDialogs> file_dialogs(shell::App& app);
// The reply of a model download: "done", or "cancelled" when it was stopped.
shell::Reply outcome_reply(bool cancelled);

class Call;

Result<shell::Reply> local_ai_pick_import_source_command(Call& c);
Result<shell::Reply> local_ai_inspect_import_command(Call& c);
Result<shell::Reply> local_ai_import_model_command(Call& c);
Result<shell::Reply> local_ai_remove_custom_model_command(Call& c);
Result<shell::Reply> local_ai_custom_download_command(Call& c);
Result<shell::Reply> local_ai_custom_cancel_command(Call& c);
Result<shell::Reply> local_ai_custom_status_command(Call& c);
Result<shell::Reply> local_ai_custom_folder_command(Call& c);

}  // namespace qm::lib
