// Commands of the local language models. The generation commands ("local_ai_status",
// "local_ai_generate", "local_ai_cancel_generate") answer at once on the main thread; a generation
// streams its events on the call's "onEvent" channel from its own thread. Downloads run as tasks.
#include "lib/commands.h"
#include "lib/dispatcher.h"
#include "local_ai/download/downloader.h"
#include "local_ai/manager/commands.h"
#include "local_ai/manager/state.h"
#include "local_ai/pool/pool.h"
#include "local_ai/records/models.h"
#include "local_ai/residency/residency.h"

namespace qm::lib {

// Reads the shared state and replies with a snapshot; it takes no arguments, so the only error it
// can return itself is a missing LocalAiState.
Result<shell::Reply> local_ai_status_command(Call& c) {
  QM_TRY(auto* state, c.state<local_ai::LocalAiState>());
  return json_reply(local_ai::local_ai_status(*state));
}

// Starts a generation and replies with its id, which the page passes back as "genId" to cancel it.
// State, request and channel are all obtained first, so a bad call starts nothing.
Result<shell::Reply> local_ai_generate_command(Call& c) {
  QM_TRY(auto* state, c.state<local_ai::LocalAiState>());
  QM_TRY(auto request, c.value<local_ai::GenerateRequest>("request"));
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  // The pool is optional. With a PoolState the route is built in place and env points at it;
  // without one env carries a null pointer. The route lives on this stack frame, so env must not
  // be kept beyond the call.
  std::optional<local_ai::pool::StatePoolRoute> route;
  if (auto* pool_state = c.app().state<local_ai::pool::PoolState>()) route.emplace(*pool_state);
  const local_ai::LocalAiCommandEnv env{route ? &*route : nullptr};
  // The callback holds its own copy of the channel because events go on arriving after this
  // handler has returned. It answers true after every send.
  QM_TRY(uint32_t id, local_ai::local_ai_generate(
                          *state, request,
                          [channel](const local_ai::GenEvent& event) {
                            channel.send(local_ai::encode_gen_event(event));
                            return true;
                          },
                          env));
  return json_reply(id);
}

Result<shell::Reply> local_ai_cancel_generate_command(Call& c) {
  QM_TRY(auto* state, c.state<local_ai::LocalAiState>());
  QM_TRY(uint32_t id, c.value<uint32_t>("genId"));
  std::optional<local_ai::pool::StatePoolRoute> route;
  if (auto* pool_state = c.app().state<local_ai::pool::PoolState>()) route.emplace(*pool_state);
  // Gets the same kind of route as the generate handler, so that a generation can be cancelled
  // whether or not a pool is present. Nothing is reported back: the reply is null whatever became
  // of the id.
  local_ai::local_ai_cancel_generate(*state, id, local_ai::LocalAiCommandEnv{route ? &*route : nullptr});
  return null_reply();
}

Result<shell::Reply> local_ai_download_model_command(Call& c) {
  QM_TRY(auto request, c.value<local_ai::DownloadRequest>("request"));
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  QM_TRY(local_ai::LocalAiState * state, c.state<local_ai::LocalAiState>());
  // Filled by position, so the order must follow the fields of DownloadSpec: url, file, sha256,
  // token, custom.
  local_ai::download::DownloadSpec spec{request.url, request.file, request.sha256, request.token, request.custom};
  QM_TRY(bool cancelled, local_ai::download::local_ai_download_model(state->download_registry, spec,
                                                                       channel_sender<local_ai::DlEvent>(std::move(channel))));
  return json_reply(cancelled ? local_ai::DownloadOutcome::cancelled : local_ai::DownloadOutcome::done);
}

Result<shell::Reply> local_ai_cancel_download_command(Call& c) {
  QM_TRY(local_ai::LocalAiState * state, c.state<local_ai::LocalAiState>());
  QM_TRY(std::string file, c.value<std::string>("file"));
  // Finds the download by file name in the registry that the download handler also uses, so the
  // name must match the request's "file".
  QM_TRY_VOID(local_ai::download::local_ai_cancel_download(state->download_registry, file));
  return null_reply();
}

Result<shell::Reply> local_ai_set_memory_limits_command(Call& c) {
  QM_TRY(bool enforced, c.value<bool>("enforced"));
  QM_TRY_VOID(local_ai::residency::local_ai_set_memory_limits(enforced));
  return null_reply();
}

}  // namespace qm::lib
