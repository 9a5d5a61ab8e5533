/*
 * Turns page requests into calls on the speech, image, text recognition, mesh and text engines,
 * and turns their results into replies. A command first reads its arguments from Call, then looks
 * up the engine state it needs, and stops at the first failure before any engine work starts.
 * Shared helpers carry the common shapes: download, unload, delete and readiness check. Downloads
 * of all these engines go through the one registry held in LocalAiState, whichever engine the file
 * is for. Deletes release the loaded model before its folder is removed. Answers are JSON, raw
 * bytes for images, audio and meshes, or null when there is nothing to tell.
 */
#include "lib/commands_engines.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine_models/families.h"
#include "engine_models/model_id.h"
#include "lib/dispatcher.h"
#include "local_ai/decide/decide.h"
#include "local_ai/manager/state.h"
#include "local_image/config.h"
#include "local_image/engine.h"
#include "local_image/local_image_state.h"
#include "local_mesh/commands.h"
#include "local_mesh/local_mesh_state.h"
#include "local_ocr/llama_recognize.h"
#include "local_ocr/local_ocr_state.h"
#include "local_ocr/model_dir.h"
#include "local_ocr/recognize.h"
#include "local_stt/commands.h"
#include "local_stt/engine.h"
#include "local_stt/local_stt_state.h"
#include "local_tts/local_tts_state.h"
#include "local_tts/speak.h"

namespace qm::lib {

namespace {

namespace fs = std::filesystem;
namespace dl = local_ai::download;
namespace em = engine_models;
using local_ai::residency::ResidencySlot;

// One engine's download of a model the page may also add itself ("custom", with a token).
using EngineDownload = Status (*)(const shell::PathResolver&, dl::DownloadRegistry&, std::string_view model,
                                  const dl::DownloadSpec&, const dl::DlChannel&, const dl::DownloadSettings&);

// The engine's own download function comes in as a plain function pointer, so one body serves
// speech recognition, speech synthesis and text recognition. The reads follow the order of
// download_file_args in the command table.
Result<shell::Reply> download_command(Call& c, EngineDownload download) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  dl::DownloadSpec spec;
  QM_TRY(spec.file, c.value<std::string>("file"));
  QM_TRY(spec.url, c.value<std::string>("url"));
  QM_TRY(spec.sha256, c.optional<std::string>("sha256"));
  QM_TRY(std::optional<bool> custom, c.optional<bool>("custom"));
  // An absent "custom" counts as false, so a page that leaves it out gets an ordinary download.
  spec.custom = custom.value_or(false);
  QM_TRY(spec.token, c.optional<std::string>("token"));
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  // The registry belongs to the text engine's state, so this lookup must succeed even when the
  // file is for another engine.
  QM_TRY(local_ai::LocalAiState * ai, c.state<local_ai::LocalAiState>());
  // The channel is moved into the sender and must not be used afterwards. Progress goes out
  // through that sender; the reply itself comes only when the download function has returned.
  QM_TRY_VOID(download(c.app().path(), ai->download_registry, model, spec,
                       channel_sender<local_ai::DlEvent>(std::move(channel)), dl::default_download_settings()));
  return null_reply();
}

// An unload answers nothing, whatever happens on the way.
template <typename Step>
Result<shell::Reply> quiet_unload(Step step) {
  (void)guard_entry(step);
  // The outcome of guard_entry is deliberately dropped, so the page sees the same null reply
  // whether or not a model was loaded.
  return null_reply();
}

// A delete answers "delete failed: " and the task's failure when its step does not return.
template <typename Step>
Result<shell::Reply> delete_command(Step step) {
  // Argument and state errors are returned by the callers before they get here, so they do not
  // pass through this prefix.
  return reported_as("delete failed: ", [&]() -> Result<shell::Reply> {
    QM_TRY_VOID(step());
    return null_reply();
  });
}

// The families of one engine whose slot is a `Guarded<std::optional<Engine>>` named `engine`.
template <typename State>
Result<shell::Reply> unload_command(Call& c, ResidencySlot slot) {
  return quiet_unload([&] {
    // Uses the pointer form of the state lookup: when the state is not registered there is nothing
    // to unload, and that is not an error. Delete commands use c.state instead, which can fail.
    if (auto* state = c.app().state<State>()) em::unload_engine(state->engine, slot);
  });
}

// State picks the engine, slot names its place in the residency bookkeeping, word goes to the
// model id check, and folder maps a model to its directory.
template <typename State, typename FolderFn>
Result<shell::Reply> delete_model_command(Call& c, std::string_view word, ResidencySlot slot, FolderFn folder) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(State * state, c.state<State>());
  // The id becomes part of a folder that is about to be deleted, so it is checked before the
  // engine or the disk is touched.
  QM_TRY_VOID(em::check_model_id(model, word));
  return delete_command([&] {
    // The folder is passed as a function, leaving it to delete_engine_model when the path is
    // worked out. The lambdas capture model and c by reference, so they must run before this
    // command returns.
    return em::delete_engine_model(state->engine, slot, model, [&] { return folder(c.app().path(), model); });
  });
}

// For engines whose file list is the same for every model. Image models do not fit, as their list
// depends on the model.
template <typename FolderFn>
Result<shell::Reply> model_ready_command(Call& c, FolderFn folder, const std::vector<std::string>& files) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  // The folder result goes in unopened, so a folder that cannot be determined is handled by
  // files_present together with the file check.
  QM_TRY(bool ready, em::files_present(folder(c.app().path(), model), files));
  return json_reply(ready);
}

// ---- speech recognition ----

Result<fs::path> stt_folder(const shell::PathResolver& p, std::string_view m) { return local_stt::stt_model_dir(p, m); }

// ---- speech synthesis ----

Result<fs::path> tts_folder(const shell::PathResolver& p, std::string_view m) { return local_tts::tts_model_dir(p, m); }

// ---- image ----

Result<fs::path> image_folder(const shell::PathResolver& p, std::string_view m) {
  // Gives the image engine the same folder signature as the others, so that it can be passed to
  // delete_model_command.
  return local_image::image_model_dir(p, m);
}

// ---- text recognition ----

Result<fs::path> ocr_folder(const shell::PathResolver& p, std::string_view m) { return local_ocr::ocr_model_dir(p, m); }

}  // namespace

Result<shell::Reply> local_ai_unload_command(Call& c) {
  return quiet_unload([&] {
    // The text engine has its own unload function, so this does not use the unload_command
    // template; a missing state is still ignored.
    if (auto* state = c.app().state<local_ai::LocalAiState>()) local_ai::decide::local_ai_unload(*state);
  });
}

Result<shell::Reply> local_ai_decide_command(Call& c) {
  QM_TRY(local_ai::LocalAiState * state, c.state<local_ai::LocalAiState>());
  QM_TRY(auto request, c.value<local_ai::DecideRequest>("request"));
  // Runs with the state and the path resolver, and the first failure is returned as it is, without
  // a prefix.
  QM_TRY(local_ai::DecideResult result, local_ai::decide::local_ai_decide(*state, c.app().path(), request));
  return json_reply(result);
}

Result<shell::Reply> local_image_generate_command(Call& c) {
  QM_TRY(auto request, c.value<local_image::GenerateImageRequest>("request"));
  QM_TRY(local_image::LocalImageState * state, c.state<local_image::LocalImageState>());
  QM_TRY(std::string png, local_image::local_image_generate(c.app().path(), *state, request));
  // The picture is sent as raw bytes, moved out of the local string so that a large image is not
  // copied.
  return shell::Reply::raw(std::move(png));
}

// Kept apart from download_command because the image download takes neither "custom" nor a token
// and has a different parameter list.
Result<shell::Reply> local_image_download_file_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(std::string file, c.value<std::string>("file"));
  QM_TRY(std::string url, c.value<std::string>("url"));
  QM_TRY(std::optional<std::string> sha256, c.optional<std::string>("sha256"));
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  QM_TRY(local_ai::LocalAiState * ai, c.state<local_ai::LocalAiState>());
  QM_TRY_VOID(local_image::local_image_download_file(c.app().path(), ai->download_registry, model, std::move(url),
                                                     std::move(file), std::move(sha256),
                                                     channel_sender<local_ai::DlEvent>(std::move(channel))));
  return null_reply();
}

Result<shell::Reply> local_image_model_ready_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  // The files to look for come from the configuration of this model, so two image models can need
  // different sets.
  QM_TRY(bool ready, em::files_present(image_folder(c.app().path(), model), local_image::config_for(model).files()));
  return json_reply(ready);
}

Result<shell::Reply> local_image_unload_command(Call& c) {
  return unload_command<local_image::LocalImageState>(c, ResidencySlot::image);
}

Result<shell::Reply> local_image_delete_model_command(Call& c) {
  return delete_model_command<local_image::LocalImageState>(c, "image", ResidencySlot::image, image_folder);
}

Result<shell::Reply> local_ocr_recognize_command(Call& c) {
  QM_TRY(auto request, c.value<local_ocr::RecognizeRequest>("request"));
  QM_TRY(local_ai::LocalAiState * ai, c.state<local_ai::LocalAiState>());
  QM_TRY(local_ocr::LocalOcrState * ocr, c.state<local_ocr::LocalOcrState>());
  // The arguments and both states are read outside the wrapper, so only the recognition itself is
  // reported with this prefix.
  return reported_as("recognition stopped: ", [&]() -> Result<shell::Reply> {
    QM_TRY(std::string text, local_ocr::local_ocr_recognize(*ai, *ocr, c.app().path(), request));
    return json_reply(text);
  });
}

Result<shell::Reply> local_ocr_download_file_command(Call& c) {
  return download_command(c, local_ocr::local_ocr_download_file);
}

Result<shell::Reply> local_ocr_model_ready_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(bool ready, local_ocr::local_ocr_model_ready(c.app().path(), model));
  return json_reply(ready);
}

// Recognition may run in its own engine or in the text engine, so both are asked to unload. Each
// state is checked separately, and one being absent does not stop the other.
Result<shell::Reply> local_ocr_unload_command(Call& c) {
  return quiet_unload([&] {
    if (auto* state = c.app().state<local_ocr::LocalOcrState>()) em::unload_engine(state->engine, ResidencySlot::ocr);
    // A GGUF recognition model lives in the text engine.
    if (auto* ai = c.app().state<local_ai::LocalAiState>()) local_ocr::unload_ocr_if_resident(*ai);
  });
}

// Cannot use delete_model_command, because the model may be held in either of two engines.
Result<shell::Reply> local_ocr_delete_model_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(local_ocr::LocalOcrState * state, c.state<local_ocr::LocalOcrState>());
  QM_TRY(local_ai::LocalAiState * ai, c.state<local_ai::LocalAiState>());
  // Runs before anything is unloaded, so a rejected id leaves both engines as they were.
  QM_TRY_VOID(local_ocr::check_model_id(model));
  return delete_command([&] {
    // Both unload calls are given the model's name, so they concern this model and not whichever
    // one is loaded. They come before the removal so that the folder is not deleted while its
    // model is still in use.
    em::unload_engine_holding(state->engine, ResidencySlot::ocr, model);
    local_ocr::unload_resident_ocr_model(*ai, model);
    return em::remove_model_folder(ocr_folder(c.app().path(), model));
  });
}

Result<shell::Reply> local_stt_transcribe_command(Call& c) {
  // The whole payload is handed on unparsed; no named argument is read here.
  QM_TRY(std::string text, local_stt::local_stt_transcribe(c.app(), c.invoke().payload()));
  return json_reply(text);
}

Result<shell::Reply> local_stt_download_file_command(Call& c) {
  return download_command(c, local_stt::local_stt_download_file);
}

Result<shell::Reply> local_stt_model_ready_command(Call& c) {
  // The pair of iterators copies the fixed array of file names into a temporary vector that lives
  // until the call ends.
  return model_ready_command(c, stt_folder, {std::begin(local_stt::kSttModelFiles), std::end(local_stt::kSttModelFiles)});
}

Result<shell::Reply> local_stt_unload_command(Call& c) {
  return unload_command<local_stt::LocalSttState>(c, ResidencySlot::speech_to_text);
}

Result<shell::Reply> local_stt_delete_model_command(Call& c) {
  return delete_model_command<local_stt::LocalSttState>(c, "stt", ResidencySlot::speech_to_text, stt_folder);
}

Result<shell::Reply> local_tts_speak_command(Call& c) {
  QM_TRY(auto request, c.value<local_tts::SpeakRequest>("request"));
  QM_TRY(local_tts::LocalTtsState * state, c.state<local_tts::LocalTtsState>());
  // A failure during synthesis gets this prefix, while a bad request or a missing state is
  // returned without it.
  return reported_as("speech synthesis stopped: ", [&]() -> Result<shell::Reply> {
    QM_TRY(std::string wav, local_tts::tts_speak_task(c.app().path(), *state, request));
    return shell::Reply::raw(std::move(wav));
  });
}

Result<shell::Reply> local_tts_download_file_command(Call& c) {
  return download_command(c, local_tts::local_tts_download_file);
}

Result<shell::Reply> local_tts_model_ready_command(Call& c) {
  // All three names are looked for in the model's folder.
  return model_ready_command(c, tts_folder, {"config.json", "model.safetensors", "tokenizer.json"});
}

Result<shell::Reply> local_tts_unload_command(Call& c) {
  return unload_command<local_tts::LocalTtsState>(c, ResidencySlot::text_to_speech);
}

Result<shell::Reply> local_tts_delete_model_command(Call& c) {
  return delete_model_command<local_tts::LocalTtsState>(c, "tts", ResidencySlot::text_to_speech, tts_folder);
}

Result<shell::Reply> local_mesh_supported_command(Call&) { return json_reply(local_mesh::local_mesh_supported()); }

Result<shell::Reply> local_mesh_model_ready_command(Call& c) {
  QM_TRY(bool ready, local_mesh::local_mesh_model_ready(c.app().path()));
  return json_reply(ready);
}

// There is no "model" argument, as the engine has a single model; the rest matches the image
// download.
Result<shell::Reply> local_mesh_download_file_command(Call& c) {
  QM_TRY(std::string file, c.value<std::string>("file"));
  QM_TRY(std::string url, c.value<std::string>("url"));
  QM_TRY(std::optional<std::string> sha256, c.optional<std::string>("sha256"));
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  QM_TRY(local_ai::LocalAiState * ai, c.state<local_ai::LocalAiState>());
  QM_TRY_VOID(local_mesh::local_mesh_download_file(c.app().path(), ai->download_registry, std::move(url),
                                                   std::move(file), std::move(sha256),
                                                   channel_sender<local_ai::DlEvent>(std::move(channel))));
  return null_reply();
}

Result<shell::Reply> local_mesh_generate_command(Call& c) {
  // The request arrives as raw bytes and the mesh goes back the same way, so neither side passes
  // through JSON.
  QM_TRY(std::string bytes, local_mesh::local_mesh_generate(c.app(), c.raw()));
  return shell::Reply::raw(std::move(bytes));
}

Result<shell::Reply> local_mesh_cancel_command(Call& c) {
  QM_TRY(local_mesh::LocalMeshState * state, c.state<local_mesh::LocalMeshState>());
  // Cancelling returns no result of its own, so the page gets the null reply whether or not a
  // generation was running.
  local_mesh::local_mesh_cancel(*state);
  return null_reply();
}

Result<shell::Reply> local_mesh_unload_command(Call& c) {
  return unload_command<local_mesh::LocalMeshState>(c, ResidencySlot::mesh);
}

// No id is read or checked, because the folder does not depend on anything in the request.
Result<shell::Reply> local_mesh_delete_model_command(Call& c) {
  QM_TRY(local_mesh::LocalMeshState * state, c.state<local_mesh::LocalMeshState>());
  return delete_command([&] {
    // The engine holds the one model there is, whatever it is.
    em::unload_engine(state->engine, ResidencySlot::mesh);
    // Comes after the unload so that the engine has let go of the model before its files
    // disappear.
    return em::remove_model_folder(local_mesh::mesh_model_dir(c.app().path()));
  });
}

}  // namespace qm::lib
