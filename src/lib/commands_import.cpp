/*
 * Handles model files the user brings along, either picked from disk or downloaded from an
 * address. The disk path runs pick, inspect, import, and the three handlers share the value behind
 * picked_import_path(). Custom downloads and their cancel meet in the download registry of
 * LocalAiState, so both need that state to be registered.
 */
#include "lib/commands_import.h"

#include "lib/dispatcher.h"
#include "local_ai/custom_files/commands.h"
#include "local_ai/import/commands.h"
#include "local_ai/import/file_dialogs_gtk.h"
#include "local_ai/manager/state.h"
#include "local_ai/records/models.h"

namespace qm::lib {

namespace mi = local_ai::model_import;

// A registered picker wins. Without one a new GTK picker is made on each call and is not stored in
// the app's states, so the caller's shared pointer is what keeps it alive.
std::shared_ptr<mi::FileDialogs> file_dialogs(shell::App& app) {
  if (auto registered = app.states().shared<mi::FileDialogs>()) return registered;
  return mi::make_gtk_file_dialogs(app);
}

// Cancelling counts as a normal outcome, not an error: true gives cancelled and false gives done.
// A failed download never gets here, because the caller has already returned its error.
shell::Reply outcome_reply(bool cancelled) {
  return json_reply(cancelled ? local_ai::DownloadOutcome::cancelled : local_ai::DownloadOutcome::done);
}

namespace {

namespace cf = local_ai::custom_files;

}  // namespace

Result<shell::Reply> local_ai_pick_import_source_command(Call& c) {
  QM_TRY(std::string kind, c.value<std::string>("kind"));
  // Optional: a missing list reaches the picker as an empty optional and does not fail the call.
  QM_TRY(auto extensions, c.optional<std::vector<std::string>>("extensions"));
  auto dialogs = file_dialogs(c.app());
  QM_TRY(auto picked, mi::local_ai_pick_import_source(*dialogs, mi::picked_import_path(), kind, extensions));
  return json_reply(picked);
}

Result<shell::Reply> local_ai_inspect_import_command(Call& c) {
  QM_TRY(std::string path, c.value<std::string>("path"));
  QM_TRY(std::optional<bool> all, c.optional<bool>("all"));
  // A missing "all" counts as false, so only an explicit true asks for the full form.
  QM_TRY(local_ai::ImportListing listing, mi::local_ai_inspect_import(mi::picked_import_path(), path, all.value_or(false)));
  return json_reply(listing);
}

Result<shell::Reply> local_ai_import_model_command(Call& c) {
  QM_TRY(auto request, c.value<local_ai::ImportRequest>("request"));
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  QM_TRY(local_ai::LocalAiState * state, c.state<local_ai::LocalAiState>());
  // The channel is moved into the event sender here, so it must not be used after this statement.
  QM_TRY(auto imported, mi::local_ai_import_model(c.app().path(), state->download_registry, mi::picked_import_path(), request,
                                                  channel_sender<local_ai::DlEvent>(std::move(channel))));
  return json_reply(imported);
}

Result<shell::Reply> local_ai_remove_custom_model_command(Call& c) {
  QM_TRY(auto runtime, c.value<local_ai::ModelRuntime>("runtime"));
  QM_TRY(std::string id, c.value<std::string>("id"));
  QM_TRY_VOID(cf::local_ai_remove_custom_model(c.app().path(), runtime, id));
  return null_reply();
}

Result<shell::Reply> local_ai_custom_download_command(Call& c) {
  QM_TRY(auto request, c.value<local_ai::CustomFileDownload>("request"));
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  QM_TRY(local_ai::LocalAiState * state, c.state<local_ai::LocalAiState>());
  QM_TRY(bool cancelled,
         cf::local_ai_custom_download(c.app().path(), state->download_registry, request, channel_sender<local_ai::DlEvent>(std::move(channel))));
  return outcome_reply(cancelled);
}

Result<shell::Reply> local_ai_custom_cancel_command(Call& c) {
  QM_TRY(std::string id, c.value<std::string>("id"));
  QM_TRY(local_ai::LocalAiState * state, c.state<local_ai::LocalAiState>());
  // The id has to be the one the download was started with, since the registry is the only link
  // between the two calls.
  QM_TRY_VOID(cf::local_ai_custom_cancel(c.app().path(), state->download_registry, id));
  return null_reply();
}

Result<shell::Reply> local_ai_custom_status_command(Call& c) {
  QM_TRY(std::string id, c.value<std::string>("id"));
  QM_TRY(auto paths, c.value<std::vector<std::string>>("paths"));
  QM_TRY(auto sizes, cf::local_ai_custom_status(c.app().path(), id, paths));
  return json_reply(sizes);
}

Result<shell::Reply> local_ai_custom_folder_command(Call& c) {
  QM_TRY(std::string id, c.value<std::string>("id"));
  QM_TRY(std::string folder, cf::local_ai_custom_folder(c.app().path(), id));
  return json_reply(folder);
}

}  // namespace qm::lib
