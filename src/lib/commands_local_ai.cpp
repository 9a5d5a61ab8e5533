// The generation commands of the local language models: "local_ai_status", "local_ai_generate" and
// "local_ai_cancel_generate". All three answer at once on the main thread; a generation streams its
// events on the call's "onEvent" channel from its own thread.
#include "lib/commands.h"
#include "lib/dispatcher.h"
#include "local_ai/manager/commands.h"
#include "local_ai/manager/state.h"

namespace qm::lib {

Result<shell::Reply> local_ai_status_command(Call& c) {
  QM_TRY(auto* state, c.state<local_ai::LocalAiState>());
  return json_reply(local_ai::local_ai_status(*state));
}

Result<shell::Reply> local_ai_generate_command(Call& c) {
  QM_TRY(auto* state, c.state<local_ai::LocalAiState>());
  QM_TRY(auto request, c.value<local_ai::GenerateRequest>("request"));
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  QM_TRY(uint32_t id, local_ai::local_ai_generate(*state, request, [channel](const local_ai::GenEvent& event) {
           channel.send(local_ai::encode_gen_event(event));
           return true;
         }));
  return json_reply(id);
}

Result<shell::Reply> local_ai_cancel_generate_command(Call& c) {
  QM_TRY(auto* state, c.state<local_ai::LocalAiState>());
  QM_TRY(uint32_t id, c.value<uint32_t>("genId"));
  local_ai::local_ai_cancel_generate(*state, id);
  return null_reply();
}

}  // namespace qm::lib
