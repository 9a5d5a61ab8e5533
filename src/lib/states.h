// The managed state types of the desktop application, in registration order.
#pragma once

#include "home_server/home_server_state.h"
#include "local_ai/manager/state.h"
#include "local_ai/pool/pool_state.h"
#include "local_image/local_image_state.h"
#include "local_media/local_media_state.h"
#include "local_media/train/lora_train_state.h"
#include "local_mesh/local_mesh_state.h"
#include "local_ocr/local_ocr_state.h"
#include "local_stt/local_stt_state.h"
#include "local_tts/local_tts_state.h"
#include "mcp/state.h"
#include "open_files/opened_files.h"
#include "plugins/plugin_bridge_state.h"
#include "python_job/python_job_state.h"
#include "stream_protocol/stream_state.h"
#include "tavik_python/tavik_python_state.h"

#include <atomic>
#include <memory>
#include <string>

#include "assets/asset_store.h"
#include "shell/app.h"

namespace qm::lib {

// The application handle for states registered before the shell is built: the start fills it once
// the application exists, and the states reach the application (to emit events) through it.
struct AppSlot {
  std::atomic<shell::App*> app{nullptr};
};

// Sends an event to the page through the application in the slot.
inline mcp::Emitter slot_emitter(std::shared_ptr<AppSlot> slot) {
  return [slot](std::string_view event, std::string json) -> Status {
    shell::App* app = slot->app.load();
    if (!app) return fail("the application is not running");
    app->emit(event, std::move(json));
    return ok();
  };
}

// The fourteen engine and service states, in their registration order.
inline void manage_engine_states(shell::Builder& b, const std::shared_ptr<AppSlot>& slot = std::make_shared<AppSlot>()) {
  mcp::McpHost mcp_host;
  mcp_host.emit = slot_emitter(slot);
  mcp_host.page_scheme = std::string(assets::kFrontendScheme);
  plugins::PluginHost plugin_host;
  plugin_host.emit = slot_emitter(slot);
  plugin_host.page_scheme = std::string(assets::kFrontendScheme);
  b.manage(std::make_shared<local_ai::LocalAiState>())
      .manage(std::make_shared<local_ai::pool::PoolState>())
      .manage(std::make_shared<local_stt::LocalSttState>())
      .manage(std::make_shared<local_tts::LocalTtsState>())
      .manage(std::make_shared<local_image::LocalImageState>())
      .manage(std::make_shared<local_ocr::LocalOcrState>())
      .manage(std::make_shared<local_mesh::LocalMeshState>())
      .manage(std::make_shared<local_media::LocalMediaState>())
      .manage(std::make_shared<local_media::train::LoraTrainState>())
      .manage(mcp::McpState::create(std::move(mcp_host)))
      .manage(std::make_shared<plugins::PluginBridgeState>(std::move(plugin_host)))
      .manage(std::make_shared<home_server::HomeServerState>())
      .manage(std::make_shared<tavik_python::TavikPythonState>())
      .manage(std::make_shared<python_job::PythonJobState>());
}

}  // namespace qm::lib
