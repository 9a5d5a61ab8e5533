// The dispatcher through the headless shell's page: every row's mode and first-argument failure,
// argument kinds, unknown names, raw payloads, and exactly one answer per call.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lib/dispatcher.h"
#include "lib/states.h"
#include "shell/fixture.h"

namespace {

using namespace qm;
using lib::ArgSpec;
using lib::CommandRow;
using shell::testing::Harness;

// Builds a headless application whose page calls go to lib::dispatch. With false none of the
// states are registered, which is how the state-argument test provokes its failure; the handler is
// installed either way, so the command names stay reachable.
Harness app_with_states(bool with_states) {
  shell::Builder b;
  if (with_states) {
    b.manage(std::make_shared<stream_protocol::StreamState>()).manage(std::make_shared<open_files::OpenedFiles>());
    lib::manage_engine_states(b);
  }
  // The handler goes on in both variants and before the builder is moved into build, which leaves
  // `b` unusable.
  b.invoke_handler(lib::dispatch);
  return shell::testing::build(std::move(b));
}

// One finished call as plain values, so a test can compare it after the call object is gone.
struct Answer {
  bool ok;
  std::string body;   // JSON text of a success
  std::string error;  // message of a failure
};

// Sends one call from the page and waits until it is answered. The default "{}" is an object
// without keys, so each required key counts as missing. The check is EXPECT_TRUE because gtest's
// fatal assertions need a function returning void; after a failed wait the fields are still read
// and returned.
Answer call(Harness& h, std::string_view name, std::string args = "{}") {
  auto c = h.page().invoke(name, std::move(args));
  EXPECT_TRUE(h.wait(c)) << name;
  return {c->ok(), c->body, c->error()};
}

TEST(CommandTable, HoldsTheRowsInMatchingOrder) {
  const auto& t = lib::command_table();
  // Fatal, since the later figures rest on it: 57 inline rows and 71 others make 128. A new row
  // changes this number, one of those two and the 128 in RowsNotAvailableYet.
  ASSERT_EQ(t.size(), 128u);
  std::set<std::string_view> names;
  size_t inline_rows = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    // Positions count from 1: the row at index 0 must hold 1 and the one at index 127 must hold
    // 128.
    EXPECT_EQ(t[i].position, static_cast<int>(i + 1));
    // insert reports false in `second` when the name is already in the set, so a duplicate is
    // shown by name.
    EXPECT_TRUE(names.insert(t[i].name).second) << t[i].name;
    if (t[i].mode == lib::Mode::inline_call) ++inline_rows;
    // Compares addresses, not contents: the lookup has to return this very row of the table, not a
    // copy or an earlier row with the same name.
    EXPECT_EQ(lib::find_command(t[i].name), &t[i]);
  }
  EXPECT_EQ(inline_rows, 57u);
  EXPECT_EQ(t.size() - inline_rows, 71u);
  // Lookup is exact: neither another letter case nor a trailing space finds local_ai_status.
  EXPECT_EQ(lib::find_command("LOCAL_AI_STATUS"), nullptr);
  EXPECT_EQ(lib::find_command("local_ai_status "), nullptr);
}

// The first argument that is read by key decides what a call without arguments answers.
const ArgSpec* first_keyed(const CommandRow& row) {
  // Goes through the arguments in declared order and skips the other kinds, such as state. The
  // pointer leads into row.args, so it is valid only while the row lives.
  for (const auto& a : row.args)
    if (a.kind == ArgSpec::Kind::value || a.kind == ArgSpec::Kind::channel) return &a;
  // Null tells the callers that a call without arguments cannot fail on a missing key here.
  return nullptr;
}

TEST(Dispatcher, EveryRowFailsOnItsFirstMissingKey) {
  // The states are registered so that a state argument standing before the key does not fail first
  // and hide the message under test.
  Harness h = app_with_states(true);
  for (const auto& row : lib::command_table()) {
    const ArgSpec* key = first_keyed(row);
    // Without such a key the call would get past its arguments and into the command's own work,
    // which this test does not want.
    if (!key) continue;
    // Optional arguments before it are simply absent.
    Answer a = call(h, row.name);
    EXPECT_FALSE(a.ok) << row.name;
    // The key and the command each appear twice. For set_native_theme and `dark` the text is:
    // invalid args `dark` for command `set_native_theme`: command set_native_theme missing
    // required key dark.
    EXPECT_EQ(a.error, "invalid args `" + std::string(key->key) + "` for command `" + std::string(row.name) +
                           "`: command " + std::string(row.name) + " missing required key " + std::string(key->key))
        << row.name;
  }
}

TEST(Dispatcher, StateArgumentsNeedTheirStateRegistered) {
  Harness h = app_with_states(false);
  for (const auto& row : lib::command_table()) {
    // Only the first argument is looked at, so a row whose state comes later is not covered here.
    if (row.args.empty() || !row.args[0].state_present) continue;
    if (row.args.size() > 0 && row.args[0].kind != ArgSpec::Kind::state) continue;
    // The call carries no keys either, yet the state error is expected: arguments are read in
    // order and the first failure is the answer.
    Answer a = call(h, row.name);
    EXPECT_EQ(a.error, "state not managed for field `state` on command `" + std::string(row.name) +
                           "`. You must call `.manage()` before using this command")
        << row.name;
  }
}

TEST(Dispatcher, ArgumentsOfTheWrongKind) {
  Harness h = app_with_states(true);
  // An empty `error` means that the call must fail but its wording is left open.
  struct Case {
    std::string command, args, error;
  };
  // The numbers sit just outside their ranges: 4294967296 is one more than the largest u32 and
  // 65536 one more than the largest u16. Such a number is an invalid value, while another JSON
  // kind is an invalid type: 7.0 is refused although it is whole, 1 does not pass for true, and
  // null for a required string is a wrong type, not a missing key.
  const std::vector<Case> cases = {
      {"set_native_theme", R"({"dark":1})",
       "invalid args `dark` for command `set_native_theme`: invalid type: integer `1`, expected a boolean"},
      {"local_ai_cancel_generate", R"({"genId":-1})",
       "invalid args `genId` for command `local_ai_cancel_generate`: invalid value: integer `-1`, expected u32"},
      {"local_ai_cancel_generate", R"({"genId":4294967296})",
       "invalid args `genId` for command `local_ai_cancel_generate`: invalid value: integer `4294967296`, expected u32"},
      {"local_ai_cancel_generate", R"({"genId":7.0})",
       "invalid args `genId` for command `local_ai_cancel_generate`: invalid type: floating point `7.0`, expected u32"},
      {"home_server_start", R"({"port":65536})",
       "invalid args `port` for command `home_server_start`: invalid value: integer `65536`, expected u16"},
      {"biometric_authenticate", R"({"reason":null})",
       "invalid args `reason` for command `biometric_authenticate`: invalid type: null, expected a string"},
      {"local_media_model_ready", R"({"model":"m","files":["a",2]})",
       "invalid args `files` for command `local_media_model_ready`: invalid type: integer `2`, expected a string"},
      {"local_ai_generate", R"({"request":{},"onEvent":"not a channel"})", ""},
  };
  for (const auto& c : cases) {
    Answer a = call(h, c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
    // Skips the comparison for the case with the false channel, where only the failure counts.
    if (!c.error.empty()) {
      EXPECT_EQ(a.error, c.error);
    }
  }
}

TEST(Dispatcher, OptionalArgumentGivenAsNullIsAbsent) {
  Harness h = app_with_states(true);
  // Null and absent both reach the body (cancel with no job named answers null); a number does not.
  EXPECT_EQ(call(h, "local_media_cancel", R"({"jobId":null})").body, "null");
  EXPECT_EQ(call(h, "local_media_cancel", R"({})").body, "null");
  const Answer wrong = call(h, "local_media_cancel", R"({"jobId":5})");
  EXPECT_FALSE(wrong.ok);
  // Looks for the opening part only, so the description of the expected type may change without
  // breaking the test.
  EXPECT_NE(wrong.error.find("invalid args `jobId` for command `local_media_cancel`"), std::string::npos) << wrong.error;
}

TEST(Dispatcher, UnknownNamesAreLeftToTheShell) {
  Harness h = app_with_states(true);
  // Near misses of real names: another letter case, a changed last letter and an added character.
  // The last would be caught by a lookup that matched on prefixes.
  for (const char* name : {"LOCAL_AI_STATUS", "local_ai_statuz", "plugin_bridge_emit2"})
    EXPECT_EQ(call(h, name).error, "Command " + std::string(name) + " not found") << name;
}

TEST(Dispatcher, RawPayloads) {
  Harness h = app_with_states(true);
  // A bytes payload has no keys to look in, so a keyed argument gets its own message, different
  // from the one for a key missing in a JSON object.
  auto keyed = h.page().invoke_raw("set_native_theme", "bytes", {{"x-anything", "1"}});
  ASSERT_TRUE(h.wait(keyed));
  EXPECT_EQ(keyed->error(),
            "invalid args `dark` for command `set_native_theme`: command set_native_theme expected a value for key "
            "dark but the IPC call used a bytes payload");
  // A command whose arguments are only the application and the raw request takes bytes: what fails
  // is the work (no such picture), not the reading of the arguments.
  auto raw = h.page().invoke_raw("local_mesh_generate", "bytes", {{"x-name", "picture.png"}});
  ASSERT_TRUE(h.wait(raw));
  EXPECT_FALSE(raw->error().starts_with("invalid args")) << raw->error();
}

TEST(Dispatcher, TaskBodiesRunOffTheMainThreadAndAnswerOnceEvenWhenTheyThrow) {
  Harness h = app_with_states(true);
  // Atomic because the task body writes these from another thread while the test thread reads
  // them.
  std::atomic<int> runs{0};
  const auto main_thread = std::this_thread::get_id();
  // Starts as true so that a body that never ran fails the check below instead of passing it by
  // default.
  std::atomic<bool> on_main{true};
  // This row and the next are not in the command table; the handler below passes them straight to
  // run_command. Their bodies capture locals by reference, so those locals must outlive every run.
  const CommandRow throwing{0, "throwing", lib::Mode::task, {}, [&](lib::Call&) -> Result<shell::Reply> {
                              ++runs;
                              on_main = std::this_thread::get_id() == main_thread;
                              throw std::runtime_error("broken task");
                            }};
  const CommandRow inline_row{0, "inline", lib::Mode::inline_call, {}, [&](lib::Call&) -> Result<shell::Reply> {
                                // The main thread here is the one running the test, so an inline
                                // body has to run on it.
                                EXPECT_EQ(std::this_thread::get_id(), main_thread);
                                return shell::Reply::json("7");
                              }};
  shell::Builder b;
  // The handler keeps references to both rows. They are declared before the harness `t`, so `t` is
  // destroyed first. Returning true claims the call, and false leaves the name to the shell.
  b.invoke_handler([&](shell::Invoke& c) {
    if (c.name() == "throwing") return lib::run_command(throwing, c), true;
    if (c.name() == "inline") return lib::run_command(inline_row, c), true;
    return false;
  });
  Harness t = shell::testing::build(std::move(b));
  // Keeps what the failing task writes to stderr out of the test log; the captured text is
  // dropped, and only the answer is compared.
  testing::internal::CaptureStderr();
  auto thrown = t.page().invoke("throwing");
  ASSERT_TRUE(t.wait(thrown));
  testing::internal::GetCapturedStderr();
  // The exception does not escape its thread: its what() text becomes the call's failure, behind a
  // fixed prefix.
  EXPECT_EQ(thrown->error(), "panic at unknown: broken task");
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(on_main.load());
  auto in = t.page().invoke("inline");
  ASSERT_TRUE(t.wait(in));
  EXPECT_EQ(in->body, "7");
}

TEST(Dispatcher, ApplicationCoreCommandsEndToEnd) {
  Harness h = app_with_states(true);
  // A command with nothing to return still answers with JSON, the text null.
  EXPECT_EQ(call(h, "set_native_theme", R"({"dark":true})").body, "null");
  Answer closed = call(h, "close_splashscreen");
  EXPECT_EQ(closed.body, "null");
  EXPECT_TRUE(h.app->window("main")->is_visible());
  // The window is gone altogether and not just hidden, so looking it up by label gives null.
  EXPECT_EQ(h.app->window("splashscreen"), nullptr);
  // Again: shows main again and finds no splash screen.
  EXPECT_EQ(call(h, "close_splashscreen").body, "null");
  EXPECT_EQ(call(h, "biometric_available").body, R"({"available":false,"kind":"platform"})");
  // Without a biometric device the answer is a successful false, not a failure, so the page must
  // read the value.
  EXPECT_EQ(call(h, "biometric_authenticate", R"({"reason":"Unlock"})").body, "false");
  EXPECT_EQ(call(h, "privacy_cover_set", R"({"enabled":true})").body, "null");
}

TEST(Dispatcher, FolderSyncRowsReachTheirBodies) {
  Harness h = app_with_states(true);
  Answer free_space = call(h, "disk_free_bytes", R"({"path":"/tmp"})");
  // Fatal because a failed call may have no number in its body, and stoull throws on text it
  // cannot parse.
  ASSERT_TRUE(free_space.ok) << free_space.error;
  EXPECT_GT(std::stoull(free_space.body), 0u);
  // A folder still to be made counts on the volume of its nearest existing parent.
  EXPECT_TRUE(call(h, "disk_free_bytes", R"({"path":"/tmp/not/made/yet"})").ok);
  EXPECT_FALSE(call(h, "disk_free_bytes", R"({"path":""})").ok);
  // A folder the user never chose in the application is not listed.
  Answer listed = call(h, "folder_sync_list", R"({"root":"/etc","prefixes":[]})");
  EXPECT_FALSE(listed.ok) << listed.body;
  // The wording is left open, but a refusal must carry some message.
  EXPECT_FALSE(listed.error.empty());
}

// Rows still waiting for their subsystem; each subsystem that lands takes its rows off this list.
TEST(Dispatcher, RowsNotAvailableYet) {
  Harness h = app_with_states(true);
  const auto pending = lib::not_available_commands();
  for (const auto& name : pending) {
    const CommandRow* row = lib::find_command(name);
    // A keyed row would answer with its missing key before it got to kNotAvailable. The lookup
    // result is used unchecked, so every pending name must exist in the table.
    if (first_keyed(*row)) continue;
    EXPECT_EQ(call(h, name).error, lib::kNotAvailable) << name;
  }
  // Kept by hand: a command that becomes available is added here in the same change that takes it
  // off the pending list. Being a set, it counts a name written twice only once.
  const std::set<std::string> built = {"set_native_theme", "close_splashscreen", "biometric_available",
                                       "biometric_authenticate", "privacy_cover_set", "vault_password_resolve",
                                       "local_ai_status", "local_ai_generate", "local_ai_cancel_generate",
                                       "local_ai_download_model", "local_ai_cancel_download",
                                       "local_ai_set_memory_limits", "mcp_server_info", "mcp_sessions",
                                       "mcp_server_start", "mcp_server_stop", "mcp_respond", "take_opened_files",
                                       "folder_sync_granted", "install_token", "local_ai_hardware",
                                       "local_ai_model_info", "local_ai_tavik_ready", "local_ai_list_models",
                                       "local_ai_delete_model", "local_ai_pool_start", "local_ai_pool_status",
                                       "local_ai_pool_stop", "local_ai_pool_serve", "local_ai_pool_serve_stop",
                                       "local_ai_pool_addresses", "local_ai_pick_import_source",
                                       "local_ai_inspect_import", "local_ai_import_model",
                                       "local_ai_remove_custom_model", "local_ai_custom_download",
                                       "local_ai_custom_cancel", "local_ai_custom_status", "local_ai_custom_folder",
                                       "stream_reply", "allow_media_file", "disk_free_bytes", "folder_sync_list",
                                       "folder_sync_migrate_copy", "folder_sync_migrate_commit",
                                       "folder_sync_migrate_rollback", "folder_sync_migrations_pending",
                                       "home_server_info", "home_server_start", "home_server_stop",
                                       "home_server_set_keep_awake", "plugin_bridge_info",
                                       "plugin_bridge_sessions", "plugin_bridge_start", "plugin_bridge_stop",
                                       "plugin_bridge_respond", "plugin_bridge_emit", "plugin_bridge_configure",
                                       "ai_read_file", "round_trip_available", "round_trip_find_apps",
                                       "round_trip_check_app", "round_trip_pick_app", "round_trip_begin",
                                       "round_trip_open", "round_trip_scan", "round_trip_read", "round_trip_end",
                                       "python_scan", "python_add", "python_remove", "python_model_info",
                                       "python_model_download", "python_model_cancel_download", "blender_info",
                                       "blender_convert", "blender_open", "publish_write_beside",
                                       "local_media_supported", "local_media_download_file",
                                       "local_media_model_ready", "local_media_word_lists",
                                       "local_media_download_word_list", "local_media_delete_model",
                                       "local_media_cancel", "local_media_delete_files", "python_model_delete",
                                       "python_job_run", "python_job_cancel", "tavik_python_decide",
                                       "tavik_python_stop", "local_ai_tavik_prepare", "local_media_generate",
                                       "local_media_mesh_generate", "local_media_audio_generate",
                                       "local_lora_train_supported", "local_lora_train_cancel",
                                       "local_lora_train", "local_lora_save", "local_ai_unload",
                                       "local_ai_decide", "local_image_generate", "local_image_download_file",
                                       "local_image_model_ready", "local_image_unload", "local_image_delete_model",
                                       "local_ocr_recognize", "local_ocr_download_file", "local_ocr_model_ready",
                                       "local_ocr_unload", "local_ocr_delete_model", "local_stt_transcribe",
                                       "local_stt_download_file", "local_stt_model_ready", "local_stt_unload",
                                       "local_stt_delete_model", "local_tts_speak", "local_tts_download_file",
                                       "local_tts_model_ready", "local_tts_unload", "local_tts_delete_model",
                                       "local_mesh_supported", "local_mesh_model_ready", "local_mesh_download_file",
                                       "local_mesh_generate", "local_mesh_cancel", "local_mesh_unload",
                                       "local_mesh_delete_model"};
  // With 128 names in `built` the pending list has to be empty; taking one name out would require
  // exactly one pending row.
  EXPECT_EQ(pending.size(), 128 - built.size());
  // The count alone would still match if one name stood in both lists and another in neither.
  for (const auto& name : pending) EXPECT_FALSE(built.count(name)) << name;
}

}  // namespace
