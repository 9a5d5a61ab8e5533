/*
 * Answers questions about the machine and the stored text models, and changes the store through
 * delete and prepare. Handlers resolve file names against the app's paths with each call and keep
 * no state of their own. Delete is the one that also looks at the running text engine.
 */
#include "lib/commands_models.h"

#include <string>

#include "core/panic.h"
#include "lib/dispatcher.h"
#include "local_ai/tavik_file/tavik_file.h"
#include "local_ai/hardware/devices.h"
#include "local_ai/manager/state.h"
#include "local_ai/store/model_info.h"
#include "local_ai/store/model_store.h"

namespace qm::lib {

Result<shell::Reply> local_ai_hardware_command(Call&) { return json_reply(local_ai::hardware::local_ai_hardware()); }

Result<shell::Reply> local_ai_model_info_command(Call& c) {
  QM_TRY(const std::string file, c.value<std::string>("file"));
  QM_TRY(const local_ai::ModelInfoReply reply, local_ai::local_ai_model_info(c.app().path(), file));
  return json_reply(reply);
}

Result<shell::Reply> local_ai_tavik_ready_command(Call& c) {
  QM_TRY(const std::string model_file, c.value<std::string>("modelFile"));
  QM_TRY(const std::string head_file, c.value<std::string>("headFile"));
  // Failing to find the models folder is an error, while a missing file in it is just a false
  // reply.
  QM_TRY(const std::filesystem::path root, local_ai::models_dir(c.app().path()));
  // The head is looked at only when the model is there.
  const bool ready = local_ai::model_file_exists(root, model_file) && local_ai::model_file_exists(root, head_file);
  return json_reply(ready);
}

Result<shell::Reply> local_ai_list_models_command(Call& c) {
  QM_TRY(const auto models, local_ai::local_ai_list_models(c.app().path()));
  return json_reply(models);
}

Result<shell::Reply> local_ai_delete_model_command(Call& c) {
  QM_TRY(const std::string file, c.value<std::string>("file"));
  // Looked up without QM_TRY because the state is optional: when it is missing, engine stays null
  // and the file is still deleted. The engine pointer is borrowed from the state.
  auto* state = c.app().state<local_ai::LocalAiState>();
  Guarded<local_ai::TextEngine>* engine = state != nullptr ? state->engine.get() : nullptr;
  // Collects the ordinary result from inside the guarded lambda. A panic with message "x" replies
  // "delete failed: x", while a normal failure is passed on below with its own text.
  Status deleted = ok();
  // A delete that breaks off midway still answers as a failed delete.
  if (auto panic = guard_entry([&] { deleted = local_ai::delete_model_task(c.app().path(), engine, file); }))
    return fail("delete failed: " + panic->message);
  QM_TRY_VOID(deleted);
  return null_reply();
}

Result<shell::Reply> local_ai_tavik_prepare_command(Call& c) {
  QM_TRY(std::string source_file, c.value<std::string>("sourceFile"));
  QM_TRY(std::string model_file, c.value<std::string>("modelFile"));
  QM_TRY(std::string head_file, c.value<std::string>("headFile"));
  // Three plain strings in the order source, model, head; a swap would compile and mix up input
  // and output.
  QM_TRY_VOID(local_ai::tavik_file::local_ai_tavik_prepare(c.app().path(), source_file, model_file, head_file));
  return null_reply();
}

}  // namespace qm::lib
