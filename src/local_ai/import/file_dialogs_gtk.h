// The pickers of the desktop: GtkFileChooserNative (the desktop portal's dialog where one runs),
// shown on the main thread through the application's queue; the calling thread waits for the
// answer. Without a display every pick fails with a message instead of showing anything.
#pragma once

#include <memory>

#include "local_ai/import/file_dialogs.h"
#include "shell/app.h"

namespace qm::local_ai::model_import {

std::shared_ptr<FileDialogs> make_gtk_file_dialogs(shell::App& app);

// The glob that matches `extension` in any letter case ("gguf" -> "*.[gG][gG][uU][fF]").
std::string case_blind_pattern(const std::string& extension);

}  // namespace qm::local_ai::model_import
