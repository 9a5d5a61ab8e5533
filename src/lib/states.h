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
#include "open_files/opened_files.h"
#include "plugins/plugin_bridge_state.h"
#include "python_job/python_job_state.h"
#include "stream_protocol/stream_state.h"
#include "tavik_python/tavik_python_state.h"

#include <memory>

#include "shell/app.h"

namespace qm::lib {

// The fourteen engine and service states, in their registration order.
inline void manage_engine_states(shell::Builder& b) {
  b.manage(std::make_shared<local_ai::LocalAiState>())
      .manage(std::make_shared<local_ai::pool::PoolState>())
      .manage(std::make_shared<local_stt::LocalSttState>())
      .manage(std::make_shared<local_tts::LocalTtsState>())
      .manage(std::make_shared<local_image::LocalImageState>())
      .manage(std::make_shared<local_ocr::LocalOcrState>())
      .manage(std::make_shared<local_mesh::LocalMeshState>())
      .manage(std::make_shared<local_media::LocalMediaState>())
      .manage(std::make_shared<local_media::train::LoraTrainState>())
      // McpState, PluginBridgeState and HomeServerState belong here, in that order.
      .manage(std::make_shared<plugins::PluginBridgeState>())
      .manage(std::make_shared<home_server::HomeServerState>())
      .manage(std::make_shared<tavik_python::TavikPythonState>())
      .manage(std::make_shared<python_job::PythonJobState>());
}

}  // namespace qm::lib
