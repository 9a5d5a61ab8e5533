// The set-up hook on the in-memory shell: its steps in order and what each leaves behind, and the
// commands of opened files and Folder Sync folders through the dispatcher.
#include <gtest/gtest.h>

#include <fstream>

#include "core/log.h"
#include "core/paths.h"
#include "deep_link/deep_link.h"
#include "file_scope/grants.h"
#include "file_scope/persisted.h"
#include "file_scope/scope.h"
#include "lib/dispatcher.h"
#include "lib/setup.h"
#include "lib/states.h"
#include "permissions/table.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm::lib {
namespace {

namespace fs = std::filesystem;
using shell::testing::Harness;

// Makes missing parent folders first, since opening a stream for writing does not create them.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Points the home and XDG folders at a temporary folder before a test asks app_dirs() for a path,
// then builds the application with start(). A test that needs files from an earlier run must write
// them before start(), as the set-up hook reads them there.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (tmp_ / "runtime").c_str(), 1);
    fs::create_directories(tmp_ / "home");
  }

  // The application as the desktop start assembles it, on the in-memory back end. The splash
  // fail-safe outlives a test, so the application is never destroyed.
  Harness& start(shell::Context context = shell::testing::two_window_context(), bool with_setup = true) {
    // OpenedFiles has to be managed here for take_opened_files to find it, and the deep link
    // plugin and its settings name the same scheme. With with_setup false the hook is left out, so
    // only the commands and plugins act.
    shell::Builder b;
    b.manage(std::make_shared<open_files::OpenedFiles>());
    b.on_window_event(file_scope::grant_dropped_paths);
    b.plugin(std::make_unique<deep_link::DeepLinkPlugin>(std::vector<std::string>{"quillmoor"}));
    b.plugin(file_scope::make_fs_plugin(permissions::compiled_table().global_scopes.at("fs")));
    b.invoke_handler(dispatch);
    if (with_setup) b.setup(setup_app);
    context.plugin_settings["deep-link"] = {{"desktop", {{"schemes", {"quillmoor"}}}}};
    auto* h = new Harness(shell::testing::build(std::move(b), std::move(context)));
    return *h;
  }

  fs::path data() const { return app_dirs().data; }
  test::TempDir tmp_{"qm-setup"};
};

// Prepares what an earlier run would leave, starts once, and then checks the trace of each step.
TEST_F(SetupTest, TheStepsRunInTheirOrder) {
  const fs::path dropped = tmp_ / "files" / "dropped.txt";
  const fs::path film = tmp_ / "home" / "Film";
  write_text(dropped, "x");
  fs::create_directories(film / "cuts");
  // This file exists beforehand so that the hook has a real private file to forbid.
  write_text(app_dirs().config / "mcp.json", "{}");
  // The last run dropped a file (noted and saved), and the user once chose the Folder Sync folder.
  ASSERT_TRUE(file_scope::save_persisted_scope(data() / ".persisted-scope", {{dropped.string(), film.string()}, {}}));
  // The same dropped path stands in the saved scope and in this note. The note marks it as granted
  // for one run only, so the hook must take it out before restoring the scope.
  write_text(data() / "session-grants.json", "[\"" + dropped.string() + "\"]");
  write_text(data() / "quillmoor-settings.bin", R"({"filesDestinationPath":{"path":")" + film.string() + R"("}})");

  // Must exist before start(), since the warnings of interest are logged during set-up.
  log::Capture capture;
  Harness& h = start();
  // start() adds only the first two; "persisted-scope" is there because the set-up hook added it.
  EXPECT_EQ(h.app->plugin_names(), (std::vector<std::string>{"deep-link", "fs", "persisted-scope"}));
  // 1. The desktop entry of the scheme.
  EXPECT_TRUE(fs::exists(tmp_ / "data" / "applications" / (current_exe().filename().string() + "-handler.desktop")));
  // 2. Private files.
  EXPECT_TRUE(file_scope::is_path_forbidden(*h.app, app_dirs().config / "mcp.json"));
  // The file does not exist; the rule covers the path, not a present file.
  EXPECT_TRUE(file_scope::is_path_forbidden(*h.app, data() / "round-trip" / "x"));
  // 3 and 4. The last run's grant left the saved scope before it was restored.
  EXPECT_FALSE(file_scope::is_path_in_scope(*h.app, dropped));
  // The note is used up, so the next start does not apply it again.
  EXPECT_FALSE(fs::exists(data() / "session-grants.json"));
  // 5. The Folder Sync folder, with everything inside it.
  EXPECT_TRUE(file_scope::is_path_in_scope(*h.app, film / "cuts" / "take.mov"));
  // A marker that the widening to subfolders has been done. The scope check above asks for a file
  // two levels down, which a grant of the folder's direct entries would not cover.
  EXPECT_TRUE(fs::exists(data() / "folder-sync-recursive.done"));
  // 6 to 8. Tray menu, close interception, application menu.
  auto menu = h.app->tray("main")->menu();
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->items.size(), 2u);
  EXPECT_EQ(menu->items[0].id, "tray-open-window");
  EXPECT_EQ(menu->items[1].id, "tray-quit");
  ASSERT_TRUE(h.app->app_menu());
  // The menu is set but has no items, which is different from having no menu.
  EXPECT_TRUE(h.app->app_menu()->items.empty());
  h.loop->window("main")->user_close();
  // Closing by the user is intercepted, so the window object is still there afterwards.
  EXPECT_NE(h.app->window("main"), nullptr);
  EXPECT_TRUE(capture.messages(log::Level::warn).empty());
}

// Neither failure may stop the set-up: the later steps must still leave their results.
TEST_F(SetupTest, FailuresThatOnlyWarn) {
  // No place for the desktop entry, and no tray icon.
  write_text(tmp_ / "data" / "applications", "a file where the folder should be");
  auto context = shell::testing::two_window_context();
  // Without a tray in the context, the hook finds no icon named "main".
  context.tray.reset();
  log::Capture capture;
  Harness& h = start(context);
  auto warnings = capture.messages(log::Level::warn, log::kLib);
  // Counts only the library's own warnings; the one about the tray is logged under another target
  // and checked below.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("deep link scheme registration failed: ")) << warnings[0];
  EXPECT_EQ(capture.messages(log::Level::warn, "quill_moor_lib::tray"),
            (std::vector<std::string>{"tray 'main' not found; skipping tray menu setup"}));
  // The application menu and the scope plugin show that the hook went on after both failures.
  EXPECT_TRUE(h.app->app_menu());
  EXPECT_NE(h.app->plugin("persisted-scope"), nullptr);
}

// body holds the JSON text of a success and error the message of a refusal; ok tells which
// applies.
struct Answer {
  bool ok;
  std::string body, error;
};

// Sends the command from the page and waits for its answer, so a test can check the effects on the
// scope right after it returns.
Answer call(Harness& h, std::string_view name, std::string args = "{}") {
  auto c = h.page().invoke(name, std::move(args));
  EXPECT_TRUE(h.wait(c)) << name;
  return {c->ok(), c->body, c->error()};
}

TEST_F(SetupTest, OpenedFilesInstallTokenAndFolderSyncCommands) {
  const fs::path draft = tmp_ / "files" / "draft one.fountain";
  write_text(draft, "x");
  // The hook is left out so that no restored grant can blur the scope checks below.
  Harness& h = start(shell::testing::two_window_context(), false);
  h.app->state<open_files::OpenedFiles>()->queue({"file://" + tmp_.path().string() + "/files/draft%20one.fountain"});

  // Queuing a file grants nothing yet; the grant comes when the page takes it.
  EXPECT_FALSE(file_scope::is_path_in_scope(*h.app, draft));
  Answer taken = call(h, "take_opened_files");
  // The page gets the URL still encoded, with "%20", while the grant is for the decoded path with
  // a space.
  EXPECT_EQ(taken.body, "[\"file://" + tmp_.path().string() + "/files/draft%20one.fountain\"]");
  EXPECT_TRUE(file_scope::is_path_in_scope(*h.app, draft)) << "taken files are granted for this run";
  // Taking empties the queue, so a file is handed out once.
  EXPECT_EQ(call(h, "take_opened_files").body, "[]");

  EXPECT_EQ(call(h, "install_token", R"({"candidate":"abc"})").body, "null");
  EXPECT_EQ(call(h, "install_token").error,
            "invalid args `candidate` for command `install_token`: command install_token missing required key candidate");

  const fs::path film = tmp_ / "home" / "Documents" / "Film";
  fs::create_directories(film);
  // Existing on disk is not enough: the answer is false until the scope allows the folder.
  EXPECT_EQ(call(h, "folder_sync_granted", R"({"path":")" + film.string() + R"("})").body, "false");
  ASSERT_TRUE(file_scope::scope_of(*h.app)->allow_directory(film, true));
  EXPECT_EQ(call(h, "folder_sync_granted", R"({"path":")" + film.string() + R"("})").body, "true");
  // A grant reaches down, not up: the home folder that contains Film is still not granted.
  EXPECT_EQ(call(h, "folder_sync_granted", R"({"path":")" + (tmp_ / "home").string() + R"("})").body, "false");
  // A wrong type is an error that names the argument, not the answer false, so the page can tell a
  // faulty call from a folder without a grant.
  EXPECT_EQ(call(h, "folder_sync_granted", R"({"path":7})").error,
            "invalid args `path` for command `folder_sync_granted`: invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace qm::lib
