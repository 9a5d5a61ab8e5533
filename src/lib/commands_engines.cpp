#include "lib/commands_engines.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/panic.h"
#include "engine_models/families.h"
#include "engine_models/model_id.h"
#include "lib/dispatcher.h"
#include "local_ai/decide/decide.h"
#include "local_ai/manager/state.h"
#include "local_image/config.h"
#include "local_image/engine.h"
#include "local_image/local_image_state.h"
#include "local_ocr/llama_recognize.h"
#include "local_ocr/local_ocr_state.h"
#include "local_ocr/model_dir.h"
#include "local_ocr/recognize.h"

namespace qm::lib {

namespace {

namespace fs = std::filesystem;
namespace dl = local_ai::download;
namespace em = engine_models;
using local_ai::residency::ResidencySlot;

using FolderOf = std::function<Result<fs::path>(const shell::PathResolver&, std::string_view)>;

// What sets one engine's model download apart.
struct DownloadRule {
  FolderOf folder;
  std::string_view create_failure;  // "create stt model dir: "
  // The engine word of the id check when the page may download a model it added from another host
  // (with the host's token); empty: never custom, no token.
  std::string_view custom_word;
};

Result<shell::Reply> download_command(Call& c, const DownloadRule& rule) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  dl::DownloadSpec spec;
  QM_TRY(spec.file, c.value<std::string>("file"));
  QM_TRY(spec.url, c.value<std::string>("url"));
  QM_TRY(spec.sha256, c.optional<std::string>("sha256"));
  if (!rule.custom_word.empty()) {
    QM_TRY(std::optional<bool> custom, c.optional<bool>("custom"));
    QM_TRY(spec.token, c.optional<std::string>("token"));
    QM_TRY_VOID(em::check_model_id(model, rule.custom_word));
    QM_TRY(spec.custom, dl::check_custom_download(model, custom.value_or(false)));
  }
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  QM_TRY(local_ai::LocalAiState * ai, c.state<local_ai::LocalAiState>());
  QM_TRY_VOID(em::download_into(rule.folder(c.app().path(), model), rule.create_failure, ai->download_registry, spec,
                                channel_sender<local_ai::DlEvent>(std::move(channel))));
  return null_reply();
}

// An unload answers nothing, whatever happens on the way.
template <typename Step>
Result<shell::Reply> quiet_unload(Step step) {
  (void)guard_entry(step);
  return null_reply();
}

// "delete failed: " and the task's failure when the delete does not return.
template <typename Step>
Result<shell::Reply> delete_command(Step step) {
  Status status = fail("delete failed: the delete did not finish");
  if (auto panic = guard_entry([&] { status = step(); })) return fail("delete failed: " + panic->message);
  QM_TRY_VOID(status);
  return null_reply();
}

// ---- image ----

const DownloadRule kImageDownload{[](const shell::PathResolver& p, std::string_view m) {
                                    return local_image::image_model_dir(p, m);
                                  },
                                  "create image model dir: ", {}};

// ---- text recognition ----

const DownloadRule kOcrDownload{[](const shell::PathResolver& p, std::string_view m) {
                                  return local_ocr::ocr_model_dir(p, m);
                                },
                                "create ocr model dir: ", "ocr"};

}  // namespace

Result<shell::Reply> local_ai_unload_command(Call& c) {
  return quiet_unload([&] {
    if (auto* state = c.app().state<local_ai::LocalAiState>()) local_ai::decide::local_ai_unload(*state);
  });
}

Result<shell::Reply> local_ai_decide_command(Call& c) {
  QM_TRY(local_ai::LocalAiState * state, c.state<local_ai::LocalAiState>());
  QM_TRY(auto request, c.value<local_ai::DecideRequest>("request"));
  QM_TRY(local_ai::DecideResult result, local_ai::decide::local_ai_decide(*state, c.app().path(), request));
  return json_reply(result);
}

Result<shell::Reply> local_image_generate_command(Call& c) {
  QM_TRY(auto request, c.value<local_image::GenerateImageRequest>("request"));
  QM_TRY(local_image::LocalImageState * state, c.state<local_image::LocalImageState>());
  QM_TRY(std::string png, local_image::local_image_generate(c.app().path(), *state, request));
  return shell::Reply::raw(std::move(png));
}

Result<shell::Reply> local_image_download_file_command(Call& c) { return download_command(c, kImageDownload); }

Result<shell::Reply> local_image_model_ready_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(bool ready, em::files_present(local_image::image_model_dir(c.app().path(), model),
                                       local_image::config_for(model).files()));
  return json_reply(ready);
}

Result<shell::Reply> local_image_unload_command(Call& c) {
  return quiet_unload([&] {
    if (auto* state = c.app().state<local_image::LocalImageState>()) em::unload_engine(state->engine, ResidencySlot::image);
  });
}

Result<shell::Reply> local_image_delete_model_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(local_image::LocalImageState * state, c.state<local_image::LocalImageState>());
  QM_TRY_VOID(em::check_model_id(model, "image"));
  return delete_command([&] {
    return em::delete_engine_model(state->engine, ResidencySlot::image, model,
                                   [&] { return local_image::image_model_dir(c.app().path(), model); });
  });
}

Result<shell::Reply> local_ocr_recognize_command(Call& c) {
  QM_TRY(auto request, c.value<local_ocr::RecognizeRequest>("request"));
  QM_TRY(local_ai::LocalAiState * ai, c.state<local_ai::LocalAiState>());
  QM_TRY(local_ocr::LocalOcrState * ocr, c.state<local_ocr::LocalOcrState>());
  QM_TRY(std::string text, local_ocr::local_ocr_recognize(*ai, *ocr, c.app().path(), request));
  return json_reply(text);
}

Result<shell::Reply> local_ocr_download_file_command(Call& c) { return download_command(c, kOcrDownload); }

Result<shell::Reply> local_ocr_model_ready_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(bool ready, local_ocr::local_ocr_model_ready(c.app().path(), model));
  return json_reply(ready);
}

Result<shell::Reply> local_ocr_unload_command(Call& c) {
  return quiet_unload([&] {
    if (auto* state = c.app().state<local_ocr::LocalOcrState>()) em::unload_engine(state->engine, ResidencySlot::ocr);
    // A GGUF recognition model lives in the text engine.
    if (auto* ai = c.app().state<local_ai::LocalAiState>()) local_ocr::unload_ocr_if_resident(*ai);
  });
}

Result<shell::Reply> local_ocr_delete_model_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(local_ocr::LocalOcrState * state, c.state<local_ocr::LocalOcrState>());
  QM_TRY(local_ai::LocalAiState * ai, c.state<local_ai::LocalAiState>());
  QM_TRY_VOID(local_ocr::check_model_id(model));
  return delete_command([&] {
    em::unload_engine_holding(state->engine, ResidencySlot::ocr, model);
    local_ocr::unload_resident_ocr_model(*ai, model);
    return em::remove_model_folder(local_ocr::ocr_model_dir(c.app().path(), model));
  });
}

}  // namespace qm::lib
