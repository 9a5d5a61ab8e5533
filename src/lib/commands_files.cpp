/*
 * Thin handlers that read arguments from the Call, hand the work to the opened-files, grant and
 * publish modules, and wrap the result as a reply.
 */
#include "lib/commands_files.h"

#include "file_scope/grants.h"
#include "lib/dispatcher.h"
#include "open_files/opened_files.h"
#include "publish/publish.h"

namespace qm::lib {

Result<shell::Reply> take_opened_files_command(Call& c) {
  QM_TRY(open_files::OpenedFiles * state, c.state<open_files::OpenedFiles>());
  return json_reply(open_files::take_opened_files(c.app(), *state));
}

Result<shell::Reply> install_token_command(Call& c) {
  // Read only so that a bad argument still fails the call; the value is then dropped.
  QM_TRY(std::string candidate, c.value<std::string>("candidate"));
  (void)candidate;
  return null_reply();
}

Result<shell::Reply> folder_sync_granted_command(Call& c) {
  QM_TRY(std::string path, c.value<std::string>("path"));
  return shell::Reply::json(file_scope::folder_sync_granted(c.app(), path) ? "true" : "false");
}

Result<shell::Reply> publish_write_beside_command(Call& c) {
  // Takes the whole payload rather than named arguments.
  QM_TRY(std::string name, publish::publish_write_beside(c.app(), c.invoke().payload()));
  return json_reply(name);
}

}  // namespace qm::lib
