// Bodies of the rows that the dispatcher runs, by subsystem.
#pragma once

#include "core/result.h"
#include "shell/types.h"

namespace qm::lib {

class Call;

// Windows, tray and splash screen.
Result<shell::Reply> set_native_theme_command(Call& c);
Result<shell::Reply> close_splashscreen_command(Call& c);

// Vault password, Windows Hello and privacy cover.
Result<shell::Reply> biometric_available_command(Call& c);
Result<shell::Reply> biometric_authenticate_command(Call& c);
Result<shell::Reply> privacy_cover_set_command(Call& c);
Result<shell::Reply> vault_password_resolve_command(Call& c);

// Local text generation.
Result<shell::Reply> local_ai_status_command(Call& c);
Result<shell::Reply> local_ai_generate_command(Call& c);
Result<shell::Reply> local_ai_cancel_generate_command(Call& c);

// Model downloads and the memory-limits switch.
Result<shell::Reply> local_ai_download_model_command(Call& c);
Result<shell::Reply> local_ai_cancel_download_command(Call& c);
Result<shell::Reply> local_ai_set_memory_limits_command(Call& c);

}  // namespace qm::lib
