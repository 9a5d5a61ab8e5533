// A headless application with the page's file-system scope over temporary XDG folders, and the
// start-up steps of the scope as the set-up hook runs them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/paths.h"
#include "file_scope/grants.h"
#include "file_scope/keys.h"
#include "file_scope/persisted.h"
#include "file_scope/scope.h"
#include "permissions/table.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm::file_scope::testing {

namespace fs = std::filesystem;

// Gives each test its own home, configuration, data and cache folders and builds applications over
// them. `SetUp` points the environment there before anything is built, `run` makes one start of
// the application, and `drop` sends it a window event like a real drag and drop. The remaining
// helpers read the notes and the saved scope from disk, so they show what a later start would
// find, not what the live scope holds.
inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that is missing or cannot be opened gives an empty text, the same as an empty file.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    files_ = tmp_ / "files";
    fs::create_directories(home_);
    fs::create_directories(files_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (tmp_ / "runtime").c_str(), 1);
  }

  // One run of the application: the file-system plugin, and with `start` the scope's start-up
  // steps (private files, last run's grants, persistence, Folder Sync).
  shell::testing::Harness run(bool start = true) {
    shell::Builder b;
    b.plugin(make_fs_plugin(permissions::compiled_table().global_scopes.at("fs")));
    // Drops reach the scope only through this handler, which is registered even when the start-up
    // steps are left out.
    b.on_window_event(grant_dropped_paths);
    auto h = shell::testing::build(std::move(b));
    if (start) {
      // The order counts. Last run's grants must leave the saved file before the persistence
      // plugin restores it, or they would be live again in this run.
      forbid_private_files(*h.app);
      drop_run_grants(*h.app);
      EXPECT_TRUE(h.app->add_plugin(make_persistence_plugin()));
      upgrade_folder_sync_grants(*h.app);
    }
    return h;
  }

  // The reference belongs to the application in the harness and must not outlive it. It needs an
  // application built with the file-system plugin.
  static FsScope& scope(const shell::testing::Harness& h) { return *scope_of(*h.app); }

  void drop(shell::testing::Harness& h, std::vector<std::string> paths) {
    shell::WindowEvent e;
    e.kind = shell::WindowEvent::Kind::drag_drop;
    e.paths = std::move(paths);
    h.app->window_event(*h.app->window("main"), e);
  }

  fs::path data() const { return app_dirs().data; }
  fs::path config() const { return app_dirs().config; }
  fs::path notes_file() const { return data() / kSessionGrantsFile; }
  fs::path saved_file() const { return data() / kPersistedScopeFile; }
  std::vector<std::string> notes() const { return read_session_grants(notes_file()); }
  // An empty or missing file is not a valid scope, so it fails the expectation. The test then goes
  // on with an empty scope.
  PersistedScope saved() const {
    auto s = read_persisted_scope(read_text(saved_file()));
    EXPECT_TRUE(s) << "the saved scope does not read";
    return s.value_or(PersistedScope{});
  }
  bool saved_allows(const std::string& pattern) const {
    auto a = saved().allowed;
    return std::find(a.begin(), a.end(), pattern) != a.end();
  }

  fs::path touch(const fs::path& p, std::string_view text = "x") {
    write_text(p, text);
    return p;
  }

  test::TempDir tmp_{"qm-file-scope"};
  fs::path home_, files_;
};

}  // namespace qm::file_scope::testing
