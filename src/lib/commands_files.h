// Bodies of the rows for opened files, the install token and the Folder Sync folder test.
#pragma once

#include "core/result.h"
#include "shell/types.h"

namespace qm::lib {

class Call;

// The files named at start and by second launches that the page has not collected yet.
Result<shell::Reply> take_opened_files_command(Call& c);
// No install token is kept natively on this platform: always null.
Result<shell::Reply> install_token_command(Call& c);
// Whether the page may use a folder as a Folder Sync folder.
Result<shell::Reply> folder_sync_granted_command(Call& c);
// Writes a caption or picture beside a video the user saved; answers the name written.
Result<shell::Reply> publish_write_beside_command(Call& c);

}  // namespace qm::lib
