/*
 * Serves the media helpers in three ways. File handlers work on a model's folder under the app's
 * paths, and downloads go through the registry of LocalAiState, the same one the language models
 * use. Job handlers share one template that reads the request, runs the job to its end and replies
 * with raw bytes. Delete and cancel use the LocalMediaState that the jobs also receive, while
 * training keeps a separate state.
 */
#include "lib/commands_media.h"

#include "lib/dispatcher.h"
#include "local_ai/manager/state.h"
#include "local_media/commands.h"
#include "local_media/generate.h"
#include "local_media/jobs.h"
#include "local_media/mesh.h"
#include "local_media/audio/audio_job.h"
#include "local_media/train/lora.h"

namespace qm::lib {

namespace lm = local_media;

Result<shell::Reply> local_media_supported_command(Call&) { return json_reply(lm::local_media_supported()); }

Result<shell::Reply> local_media_download_file_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(std::string file, c.value<std::string>("file"));
  QM_TRY(std::string url, c.value<std::string>("url"));
  QM_TRY(std::optional<std::string> sha256, c.optional<std::string>("sha256"));
  // Custom, sha256 and token may each be left out. A missing custom becomes false below, whereas
  // sha256 and token are passed on as empty optionals, so the download can tell an absent value
  // from an empty string.
  QM_TRY(std::optional<bool> custom, c.optional<bool>("custom"));
  QM_TRY(std::optional<std::string> token, c.optional<std::string>("token"));
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  QM_TRY(local_ai::LocalAiState * state, c.state<local_ai::LocalAiState>());
  // The argument order differs from the reading order above: url comes before model and file. All
  // three are strings, so a swap would still compile.
  QM_TRY_VOID(lm::local_media_download_file(c.app().path(), state->download_registry, url, model, file,
                                            custom.value_or(false), sha256, token,
                                            channel_sender<local_ai::DlEvent>(std::move(channel))));
  return null_reply();
}

Result<shell::Reply> local_media_model_ready_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(auto files, c.value<std::vector<std::string>>("files"));
  // A failed check is returned as an error and not as false, so the page can tell "not ready" from
  // "could not look".
  QM_TRY(bool ready, lm::local_media_model_ready(c.app().path(), model, files));
  return json_reply(ready);
}

Result<shell::Reply> local_media_word_lists_command(Call& c) {
  QM_TRY(auto lists, lm::local_media_word_lists(c.app().path()));
  return json_reply(lists);
}

Result<shell::Reply> local_media_download_word_list_command(Call& c) {
  QM_TRY(std::string file, c.value<std::string>("file"));
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  QM_TRY(local_ai::LocalAiState * state, c.state<local_ai::LocalAiState>());
  QM_TRY_VOID(lm::local_media_download_word_list(c.app().path(), state->download_registry, file,
                                                 channel_sender<local_ai::DlEvent>(std::move(channel))));
  return null_reply();
}

Result<shell::Reply> local_media_delete_model_command(Call& c) {
  // The state is required even though the deletion works on disk, so without a registered
  // LocalMediaState nothing is deleted.
  QM_TRY(lm::LocalMediaState * state, c.state<lm::LocalMediaState>());
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY_VOID(lm::local_media_delete_model(c.app().path(), *state, model));
  return null_reply();
}

Result<shell::Reply> local_media_cancel_command(Call& c) {
  QM_TRY(lm::LocalMediaState * state, c.state<lm::LocalMediaState>());
  // A call without jobId is valid and reaches the cancel as an empty optional. The handler replies
  // null either way and does not say whether a job was stopped.
  QM_TRY(std::optional<std::string> job_id, c.optional<std::string>("jobId"));
  lm::local_media_cancel(*state, job_id);
  return null_reply();
}

Result<shell::Reply> local_media_delete_files_command(Call& c) {
  QM_TRY(lm::LocalMediaState * state, c.state<lm::LocalMediaState>());
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(auto files, c.value<std::vector<std::string>>("files"));
  QM_TRY_VOID(lm::local_media_delete_files(c.app().path(), *state, model, files));
  return null_reply();
}

namespace {

// A helper job of kind `Request`: the record, the progress channel and the optional job id; the reply
// is the result file's bytes.
template <typename Request, typename Run>
Result<shell::Reply> helper_job_command(Call& c, Run run) {
  // Request cannot be deduced from the arguments, so each caller names it explicitly; it decides
  // how the "request" argument is parsed.
  QM_TRY(auto request, c.value<Request>("request"));
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  QM_TRY(std::optional<std::string> job_id, c.optional<std::string>("jobId"));
  QM_TRY(lm::LocalMediaState * state, c.state<lm::LocalMediaState>());
  // Run must accept path, state, request, event callback and job id in this order. The events are
  // already JSON text and go out unchanged, unlike the downloads, whose typed events pass through
  // channel_sender.
  QM_TRY(std::string bytes, run(c.app().path(), *state, request,
                                [channel](const std::string& json) { channel.send(json); }, job_id));
  // Moved, because a result file can be large and is not needed here afterwards. Raw bytes also
  // avoid encoding it as JSON.
  return shell::Reply::raw(std::move(bytes));
}

}  // namespace

Result<shell::Reply> local_media_generate_command(Call& c) {
  // The generic lambda turns the job function into an object the template can take. Inside it the
  // parameters are named, so the job receives each one as an lvalue, including the path and
  // callback that were temporaries.
  return helper_job_command<lm::MediaRequest>(c, [](auto&&... a) { return lm::run_image_video_job(a...); });
}

Result<shell::Reply> local_media_mesh_generate_command(Call& c) {
  return helper_job_command<lm::MeshRequest>(c, [](auto&&... a) { return lm::run_mesh_helper_job(a...); });
}

Result<shell::Reply> local_media_audio_generate_command(Call& c) {
  return helper_job_command<lm::AudioRequest>(c, [](auto&&... a) { return lm::run_audio_job(a...); });
}

Result<shell::Reply> local_lora_train_supported_command(Call&) {
  return json_reply(lm::train::local_lora_train_supported());
}

Result<shell::Reply> local_lora_train_cancel_command(Call& c) {
  QM_TRY(lm::train::LoraTrainState * state, c.state<lm::train::LoraTrainState>());
  // Works on LoraTrainState only, so it does not touch the helper jobs that
  // local_media_cancel_command handles.
  lm::train::local_lora_train_cancel(*state);
  return null_reply();
}

Result<shell::Reply> local_lora_train_command(Call& c) {
  // Training reports no progress here: it never starts on this platform.
  QM_TRY(auto request, c.value<lm::TrainRequest>("request"));
  QM_TRY(auto result, lm::train::local_lora_train(request));
  return json_reply(result);
}

Result<shell::Reply> local_lora_save_command(Call& c) {
  // Passes the whole payload, since the uploaded file travels as the body and not as a named
  // argument.
  QM_TRY(auto result, lm::train::local_lora_save(c.app().path(), c.invoke().payload()));
  return json_reply(result);
}

}  // namespace qm::lib
