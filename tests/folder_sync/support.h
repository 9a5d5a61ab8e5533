// The file-scope tests' headless application (temporary XDG folders, the page's file-system scope),
// with the settings that name the Folder Sync folders and the journal folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include "file_scope/support.h"
#include "folder_sync/journal.h"

namespace qm::folder_sync::testing {

namespace fs = std::filesystem;
using file_scope::testing::read_text;
using file_scope::testing::write_text;

// Sets a file's last-write time (seconds since 1970).
inline void set_mtime(const fs::path& path, long secs, long nanos = 0) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class AppTest : public file_scope::testing::ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    h_ = run(false);
  }

  shell::App& app() { return *h_.app; }
  fs::path journals() const { return data() / kMigrationsFolder; }

  // The user chose the folder in this application.
  void choose(const fs::path& folder) { ASSERT_TRUE(scope(h_).allow_directory(folder, true)) << folder; }
  // The page's settings.
  void settings(const std::string& json) { write_text(data() / file_scope::kSettingsFile, json); }
  void sync_folder(const fs::path& main) { settings(R"({"filesDestinationPath":{"path":")" + main.string() + R"("}})"); }

  shell::testing::Harness h_;
};

// A move from the Folder Sync folder "Old" to "New", both chosen in this application.
class MoveTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    from_ = home_ / "Old";
    to_ = home_ / "New";
    fs::create_directories(from_);
    fs::create_directories(to_);
    sync_folder(from_);
    choose(from_);
    choose(to_);
  }

  CopyRequest request(std::vector<CopyItem> items, std::string id = "p1") {
    CopyRequest r;
    r.project_id = std::move(id);
    r.from = from_.string();
    r.to = to_.string();
    r.items = std::move(items);
    return r;
  }

  fs::path from_, to_;
};

}  // namespace qm::folder_sync::testing
