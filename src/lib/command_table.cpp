// The 128 rows of the command table, in matching order: name, mode, arguments in reading order,
// and the body. A row without a body belongs to a subsystem that is not built yet.
#include "lib/commands.h"
#include "lib/commands_engines.h"
#include "lib/commands_files.h"
#include "lib/commands_folder_sync.h"
#include "lib/commands_import.h"
#include "lib/commands_media.h"
#include "lib/commands_models.h"
#include "lib/commands_pool.h"
#include "lib/commands_round_trip.h"
#include "lib/commands_servers.h"
#include "lib/dispatcher.h"
#include "lib/states.h"

namespace qm::lib {

namespace {

using K = ArgSpec::Kind;

// Each state type named in a row gets its own instance of this template, yet all instances share
// one signature, bool(const shell::StateRegistry&). That erases the type, so rows asking for quite
// different states can sit in one vector and still be tested against a registry later. For example
// state<mcp::McpState>() stores &has_state<mcp::McpState>, a plain function pointer that captures
// nothing and stays usable for the whole run.
template <typename T>
bool has_state(const shell::StateRegistry& r) {
  // A null pointer from the registry means that no T is registered. The answer is presence alone;
  // the pointer is dropped here, and a body that needs the state fetches it again through Call.
  return r.get<T>() != nullptr;
}

// Marks that the command works through the application object. It has a key but no type word,
// because nothing is parsed from the request for it. Bodies reach the object through c.app(), for
// instance for its path resolver or for its states.
ArgSpec app() { return {"app", K::app, {}}; }
// Row 1 is the one row that lists this. Its body still accepts having no window, and so do the
// bodies of rows 4 and 5, which look for a window through c.window() without listing one.
ArgSpec window() { return {"window", K::window, {}}; }
// The type is a template argument rather than a word in the row, so a mistyped state name fails to
// compile, unlike a mistyped key or type word. Every row that needs a state uses the same key
// "state"; the function pointer is what tells one state from another.
template <typename T>
ArgSpec state() {
  // The third field is the type word, left empty because a state is not read from the request. The
  // fourth holds the presence test and is filled in only by this helper.
  return {"state", K::state, {}, &has_state<T>};
}
// A named argument that the request has to carry. The key must be spelled exactly as the body
// spells it: row 1 says "dark" and its body calls c.value<bool>("dark"). The type word is ordinary
// text, so the compiler does not compare it with the template argument in the body; changing one
// means changing the other by hand.
ArgSpec value(std::string_view key, std::string_view type) { return {key, K::value, type}; }
// For arguments that may be left out. The body reads such a key with c.optional and receives a
// std::optional, as with "sha256" in the download commands. Optional entries need not come last:
// row 28 has "appPath" before the required "file", which works because arguments are looked up by
// key and not by position.
ArgSpec optional(std::string_view key, std::string_view type) { return {key, K::optional, type}; }
// The key names the argument that carries the channel, and the body opens it with the same word,
// as in c.channel("onEvent"). Most rows use "onEvent", but row 16 uses "onProgress", so the key
// cannot be assumed. No type word is given, as the kind already says what is expected.
ArgSpec channel(std::string_view key) { return {key, K::channel, {}}; }
// The body takes the request payload as a whole, so there is no key to name and no type word. Row
// 110 reads it with c.raw() and row 71 with c.invoke().payload(). In this table raw() is the last
// entry wherever it appears, and it is never combined with a named value, an optional or a
// channel.
ArgSpec raw() { return {"", K::raw, {}}; }

// Short names keep a row readable on one or two lines. In this table the checks whether a model is
// ready and the cancel commands are inline, while unloads and file downloads are tasks. Inline
// does not mean that a command has no channel: row 47 is inline and takes "onEvent".
constexpr Mode I = Mode::inline_call;
// The templates above use T for their own type parameter, which is separate from this constant. In
// the rows below, a bare T in third place is this mode.
constexpr Mode T = Mode::task;

// The arguments every media model download command reads.
std::vector<ArgSpec> download_file_args() {
  // The order follows the reads in download_command: model, file, url, sha256, custom, token, then
  // the channel. Rows 72, 77, 103 and 115 share this list, so a change here alters all four
  // commands at once. Image and mesh downloads are written out in their own rows because they
  // differ: row 98 has no "custom" or "token", and row 109 also has no "model", since there is
  // just one mesh model.
  return {app(),
          value("model", "string"),
          value("file", "string"),
          value("url", "string"),
          optional("sha256", "string"),
          optional("custom", "bool"),
          optional("token", "string"),
          channel("onEvent")};
}

// Builds the whole table by value from literals, without sorting it or looking for duplicates, so
// the uniqueness of numbers and names rests on how the rows are written. The numbers run from 1 to
// 128 without gaps, which puts number n at index n - 1: row 72 is element 71. A row added in the
// middle therefore shifts the numbers after it. The using directive lets rows name types such as
// LocalAiState without the local_ai prefix.
std::vector<CommandRow> build_table() {
  using namespace local_ai;
  // Fields are number, name, mode, arguments, body. Row 49 reads as: number 49, "local_ai_decide",
  // run as a task, taking the app, a LocalAiState and a "request", answered by
  // local_ai_decide_command. An empty {} in fourth place means that nothing is declared, as in row
  // 4. The list does not name every state a body uses: row 97 shows only the app and the request,
  // while its body looks up LocalImageState after reading the request. Elements of an initializer
  // list are const, so each row is copied into the vector, a cost paid once.
  std::vector<CommandRow> t = {
      {1, "set_native_theme", I, {window(), value("dark", "bool")}, set_native_theme_command},
      {2, "close_splashscreen", I, {app()}, close_splashscreen_command},
      {3, "take_opened_files", I, {app(), state<open_files::OpenedFiles>()}, take_opened_files_command},
      {4, "biometric_available", T, {}, biometric_available_command},
      {5, "biometric_authenticate", T, {value("reason", "string")}, biometric_authenticate_command},
      {6, "privacy_cover_set", T, {app(), value("enabled", "bool")}, privacy_cover_set_command},
      {7, "vault_password_resolve", T, {app(), value("fresh", "string")}, vault_password_resolve_command},
      {8, "allow_media_file", I, {app(), value("path", "string")}, allow_media_file_command},
      {9, "folder_sync_granted", I, {app(), value("path", "string")}, folder_sync_granted_command},
      {10, "ai_read_file", T, {app(), value("path", "string"), optional("locale", "string")}, ai_read_file_command},
      {11, "publish_write_beside", T, {app(), raw()}, publish_write_beside_command},
      {12, "disk_free_bytes", I, {value("path", "string")}, disk_free_bytes_command},
      {13, "install_token", I, {app(), value("candidate", "string")}, install_token_command},
      {14, "stream_reply", I, {state<stream_protocol::StreamState>(), raw()}, stream_reply_command},
      {15, "folder_sync_list", T, {app(), value("root", "string"), value("prefixes", "strings")}, folder_sync_list_command},
      {16, "folder_sync_migrate_copy", T, {app(), value("request", "CopyRequest"), channel("onProgress")},
       folder_sync_migrate_copy_command},
      {17, "folder_sync_migrate_commit", T, {app(), value("projectId", "string")}, folder_sync_migrate_commit_command},
      {18, "folder_sync_migrate_rollback", T, {app(), value("projectId", "string")}, folder_sync_migrate_rollback_command},
      {19, "folder_sync_migrations_pending", T, {app()}, folder_sync_migrations_pending_command},
      {20, "blender_info", T, {}, blender_info_command},
      {21, "blender_convert", T, {raw()}, blender_convert_command},
      {22, "blender_open", T, {app()}, blender_open_command},
      {23, "round_trip_available", I, {}, round_trip_available_command},
      {24, "round_trip_find_apps", T, {value("patterns", "AppPattern list")}, round_trip_find_apps_command},
      {25, "round_trip_check_app", I, {value("path", "string")}, round_trip_check_app_command},
      {26, "round_trip_pick_app", T, {app(), value("title", "string")}, round_trip_pick_app_command},
      {27, "round_trip_begin", T, {app(), raw()}, round_trip_begin_command},
      {28, "round_trip_open", T, {app(), optional("appPath", "string"), value("file", "string"), value("launch", "string")},
       round_trip_open_command},
      {29, "round_trip_scan", I, {app(), value("dir", "string")}, round_trip_scan_command},
      {30, "round_trip_read", T, {app(), value("path", "string")}, round_trip_read_command},
      {31, "round_trip_end", I, {app(), value("dir", "string")}, round_trip_end_command},
      {32, "python_scan", T, {app()}, python_scan_command},
      {33, "python_add", T, {app(), value("title", "string")}, python_add_command},
      {34, "python_remove", T, {app(), value("path", "string")}, python_remove_command},
      {35, "tavik_python_decide", T,
       {app(), state<tavik_python::TavikPythonState>(), value("interpreter", "string"), value("run", "string"),
        value("request", "json")},
       tavik_python_decide_command},
      {36, "tavik_python_stop", T, {state<tavik_python::TavikPythonState>()}, tavik_python_stop_command},
      {37, "python_model_info", I, {app(), value("model", "string")}, python_model_info_command},
      {38, "python_model_download", T,
       {app(), value("model", "string"), optional("hfToken", "string"), channel("onEvent")},
       python_model_download_command},
      {39, "python_model_cancel_download", I, {app(), value("model", "string")}, python_model_cancel_download_command},
      {40, "python_model_delete", I, {app(), state<python_job::PythonJobState>(), value("model", "string")},
       python_model_delete_command},
      {41, "python_job_run", T, {app(), raw()}, python_job_run_command},
      {42, "python_job_cancel", I, {state<python_job::PythonJobState>(), value("token", "u64")}, python_job_cancel_command},
      {43, "local_ai_hardware", T, {}, local_ai_hardware_command},
      {44, "local_ai_model_info", T, {app(), value("file", "string")}, local_ai_model_info_command},
      {45, "local_ai_status", I, {state<LocalAiState>()}, local_ai_status_command},
      {46, "local_ai_unload", T, {app()}, local_ai_unload_command},
      {47, "local_ai_generate", I,
       {app(), state<LocalAiState>(), value("request", "GenerateRequest"), channel("onEvent")},
       local_ai_generate_command},
      {48, "local_ai_cancel_generate", I, {app(), state<LocalAiState>(), value("genId", "u32")},
       local_ai_cancel_generate_command},
      {49, "local_ai_decide", T, {app(), state<LocalAiState>(), value("request", "DecideRequest")}, local_ai_decide_command},
      {50, "local_ai_tavik_prepare", T,
       {app(), value("sourceFile", "string"), value("modelFile", "string"), value("headFile", "string")},
       local_ai_tavik_prepare_command},
      {51, "local_ai_tavik_ready", I, {app(), value("modelFile", "string"), value("headFile", "string")},
       local_ai_tavik_ready_command},
      {52, "local_ai_pool_start", T, {app(), value("request", "PoolStartRequest")}, local_ai_pool_start_command},
      {53, "local_ai_pool_status", I, {state<pool::PoolState>()}, local_ai_pool_status_command},
      {54, "local_ai_pool_stop", T, {app()}, local_ai_pool_stop_command},
      {55, "local_ai_pool_serve", T, {app(), value("bind", "string")}, local_ai_pool_serve_command},
      {56, "local_ai_pool_serve_stop", T, {state<pool::PoolState>()}, local_ai_pool_serve_stop_command},
      {57, "local_ai_pool_addresses", I, {}, local_ai_pool_addresses_command},
      {58, "local_ai_list_models", I, {app()}, local_ai_list_models_command},
      {59, "local_ai_download_model", T, {app(), value("request", "DownloadRequest"), channel("onEvent")},
       local_ai_download_model_command},
      {60, "local_ai_cancel_download", I, {state<LocalAiState>(), value("file", "string")},
       local_ai_cancel_download_command},
      {61, "local_ai_delete_model", T, {app(), value("file", "string")}, local_ai_delete_model_command},
      {62, "local_ai_pick_import_source", T, {app(), value("kind", "string"), optional("extensions", "strings")},
       local_ai_pick_import_source_command},
      {63, "local_ai_inspect_import", T, {value("path", "string"), optional("all", "bool")},
       local_ai_inspect_import_command},
      {64, "local_ai_import_model", T, {app(), value("request", "ImportRequest"), channel("onEvent")},
       local_ai_import_model_command},
      {65, "local_ai_remove_custom_model", I, {app(), value("runtime", "ModelRuntime"), value("id", "string")},
       local_ai_remove_custom_model_command},
      {66, "local_ai_custom_download", T, {app(), value("request", "CustomFileDownload"), channel("onEvent")},
       local_ai_custom_download_command},
      {67, "local_ai_custom_cancel", I, {app(), value("id", "string")}, local_ai_custom_cancel_command},
      {68, "local_ai_custom_status", I, {app(), value("id", "string"), value("paths", "strings")},
       local_ai_custom_status_command},
      {69, "local_ai_custom_folder", I, {app(), value("id", "string")}, local_ai_custom_folder_command},
      {70, "local_ai_set_memory_limits", I, {value("enforced", "bool")}, local_ai_set_memory_limits_command},
      {71, "local_stt_transcribe", T, {app(), raw()}, local_stt_transcribe_command},
      {72, "local_stt_download_file", T, download_file_args(), local_stt_download_file_command},
      {73, "local_stt_model_ready", I, {app(), value("model", "string")}, local_stt_model_ready_command},
      {74, "local_stt_unload", T, {app()}, local_stt_unload_command},
      {75, "local_stt_delete_model", T, {app(), value("model", "string")}, local_stt_delete_model_command},
      {76, "local_tts_speak", T, {app(), value("request", "SpeakRequest")}, local_tts_speak_command},
      {77, "local_tts_download_file", T, download_file_args(), local_tts_download_file_command},
      {78, "local_tts_model_ready", I, {app(), value("model", "string")}, local_tts_model_ready_command},
      {79, "local_tts_unload", T, {app()}, local_tts_unload_command},
      {80, "local_tts_delete_model", T, {app(), value("model", "string")}, local_tts_delete_model_command},
      {81, "mcp_server_info", I, {state<mcp::McpState>()}, mcp_server_info_command},
      {82, "mcp_sessions", I, {state<mcp::McpState>()}, mcp_sessions_command},
      {83, "mcp_server_start", T, {app()}, mcp_server_start_command},
      {84, "mcp_server_stop", I, {app()}, mcp_server_stop_command},
      {85, "mcp_respond", I, {state<mcp::McpState>(), value("id", "string"), value("body", "string")},
       mcp_respond_command},
      {86, "plugin_bridge_info", I, {state<plugins::PluginBridgeState>()}, plugin_bridge_info_command},
      {87, "plugin_bridge_sessions", I, {state<plugins::PluginBridgeState>()}, plugin_bridge_sessions_command},
      {88, "plugin_bridge_start", T, {app()}, plugin_bridge_start_command},
      {89, "plugin_bridge_stop", I, {app()}, plugin_bridge_stop_command},
      {90, "plugin_bridge_respond", I,
       {state<plugins::PluginBridgeState>(), value("id", "string"), value("body", "string")},
       plugin_bridge_respond_command},
      {91, "plugin_bridge_emit", I,
       {state<plugins::PluginBridgeState>(), optional("session", "string"), value("body", "string")},
       plugin_bridge_emit_command},
      {92, "plugin_bridge_configure", I, {state<plugins::PluginBridgeState>(), value("chunks", "bool")},
       plugin_bridge_configure_command},
      {93, "home_server_info", I, {state<home_server::HomeServerState>()}, home_server_info_command},
      {94, "home_server_start", T, {app(), optional("port", "u16")}, home_server_start_command},
      {95, "home_server_stop", I, {state<home_server::HomeServerState>()}, home_server_stop_command},
      {96, "home_server_set_keep_awake", I, {state<home_server::HomeServerState>(), value("on", "bool")},
       home_server_set_keep_awake_command},
      {97, "local_image_generate", T, {app(), value("request", "GenerateImageRequest")}, local_image_generate_command},
      {98, "local_image_download_file", T,
       {app(), value("model", "string"), value("file", "string"), value("url", "string"), optional("sha256", "string"),
        channel("onEvent")},
       local_image_download_file_command},
      {99, "local_image_model_ready", I, {app(), value("model", "string")}, local_image_model_ready_command},
      {100, "local_image_unload", T, {app()}, local_image_unload_command},
      {101, "local_image_delete_model", T, {app(), value("model", "string")}, local_image_delete_model_command},
      {102, "local_ocr_recognize", T, {app(), value("request", "RecognizeRequest")}, local_ocr_recognize_command},
      {103, "local_ocr_download_file", T, download_file_args(), local_ocr_download_file_command},
      {104, "local_ocr_model_ready", I, {app(), value("model", "string")}, local_ocr_model_ready_command},
      {105, "local_ocr_unload", T, {app()}, local_ocr_unload_command},
      {106, "local_ocr_delete_model", T, {app(), value("model", "string")}, local_ocr_delete_model_command},
      {107, "local_mesh_supported", I, {}, local_mesh_supported_command},
      {108, "local_mesh_model_ready", I, {app()}, local_mesh_model_ready_command},
      {109, "local_mesh_download_file", T,
       {app(), value("file", "string"), value("url", "string"), optional("sha256", "string"), channel("onEvent")},
       local_mesh_download_file_command},
      {110, "local_mesh_generate", T, {app(), raw()}, local_mesh_generate_command},
      {111, "local_mesh_cancel", I, {state<local_mesh::LocalMeshState>()}, local_mesh_cancel_command},
      {112, "local_mesh_unload", T, {app()}, local_mesh_unload_command},
      {113, "local_mesh_delete_model", T, {app()}, local_mesh_delete_model_command},
      {114, "local_media_supported", I, {}, local_media_supported_command},
      {115, "local_media_download_file", T, download_file_args(), local_media_download_file_command},
      {116, "local_media_model_ready", I, {app(), value("model", "string"), value("files", "strings")},
       local_media_model_ready_command},
      {117, "local_media_word_lists", I, {app()}, local_media_word_lists_command},
      {118, "local_media_download_word_list", T, {app(), value("file", "string"), channel("onEvent")},
       local_media_download_word_list_command},
      {119, "local_media_delete_model", I, {app(), state<local_media::LocalMediaState>(), value("model", "string")},
       local_media_delete_model_command},
      {120, "local_media_cancel", I, {state<local_media::LocalMediaState>(), optional("jobId", "string")},
       local_media_cancel_command},
      {121, "local_media_generate", T,
       {app(), value("request", "MediaRequest"), channel("onEvent"), optional("jobId", "string")}, local_media_generate_command},
      {122, "local_media_delete_files", I,
       {app(), state<local_media::LocalMediaState>(), value("model", "string"), value("files", "strings")}, local_media_delete_files_command},
      {123, "local_media_mesh_generate", T,
       {app(), value("request", "MeshRequest"), channel("onEvent"), optional("jobId", "string")},
       local_media_mesh_generate_command},
      {124, "local_media_audio_generate", T,
       {app(), value("request", "AudioRequest"), channel("onEvent"), optional("jobId", "string")},
       local_media_audio_generate_command},
      {125, "local_lora_train_supported", I, {}, local_lora_train_supported_command},
      {126, "local_lora_train_cancel", I, {state<local_media::train::LoraTrainState>()}, local_lora_train_cancel_command},
      {127, "local_lora_train", T, {app(), value("request", "TrainRequest"), channel("onEvent")}, local_lora_train_command},
      {128, "local_lora_save", T, {app(), raw()}, local_lora_save_command},
  };
  // The local vector is handed out by move or built directly in the caller's storage, so returning
  // it does not copy the rows a second time.
  return t;
}

}  // namespace

// The one way to reach the table from outside, as the builder and its helpers are local to this
// source. The first call builds the table and later calls return the same one, so callers can hold
// the reference, or pointers to rows, for as long as the process runs. The const return type keeps
// them from adding or reordering rows, which would invalidate such pointers.
const std::vector<CommandRow>& command_table() {
  // Initialization of a function-local static runs once even when several threads make the first
  // call together; the others wait for it. The vector is allocated with new and never deleted, so
  // it is not destroyed at exit, and code that still runs during static destruction can read the
  // rows. A plain static vector would be destroyed at that stage.
  static const std::vector<CommandRow>* table = new std::vector<CommandRow>(build_table());
  // The pointer is set by the initialization above and is not changed afterwards, so it is never
  // null here and reading it needs no lock.
  return *table;
}

}  // namespace qm::lib
