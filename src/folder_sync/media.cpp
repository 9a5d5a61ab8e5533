/*
 * Decides whether a single file may be shown to the web view, and measures free disk space.
 * Admission starts from the folder texts in the settings file, then runs each folder through a
 * chain of checks on scope, real location, file kind, extension and parent folder. A failed check
 * records its reason and moves on to the next folder; the first folder that passes them all hands
 * the canonical file to the callback and ends the search. The free space query shares no state
 * with this.
 */
#include "folder_sync/media.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "file_scope/files.h"
#include "file_scope/grants.h"
#include "records/records.h"
#include "shell/app.h"

namespace qm::folder_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 26> kMediaExtensions = {
    "mp4", "m4v", "mov",  "webm", "mkv", "avi", "mp3", "wav", "m4a", "aac", "ogg", "opus", "flac",
    "aif", "aiff", "png", "jpg", "jpeg", "gif", "webp", "avif", "svg", "glb", "hdr", "exr", "cube"};

constexpr std::string_view kNotSetUp = "Folder Sync is not set up";
constexpr std::string_view kNotChosen = "that folder was not chosen in this app; choose it again";

// Whether every component of `folder` leads `file`'s components.
bool lies_inside(const fs::path& file, const fs::path& folder) {
  // Comparing whole components keeps "/a/sync2/x" out of "/a/sync", which a plain text prefix test
  // would let through.
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::string>> media_folders_from_settings(const shell::App& app) {
  auto data = app.path().app_data_dir();
  if (!data) return fail("settings unavailable: " + data.message());
  auto bytes = file_scope::read_if_exists(*data / file_scope::kSettingsFile);
  if (!bytes) return fail("settings unavailable: " + bytes.message());
  std::vector<std::string> folders;
  if (*bytes) {
    auto settings = rec::parse(**bytes);
    if (!settings) return fail("settings unavailable: " + settings.message());
    if (settings->is_object()) {
      auto main = settings->find("filesDestinationPath");
      if (main != settings->end() && main->is_object()) {
        auto path = main->find("path");
        if (path != main->end() && path->is_string()) folders.push_back(path->get<std::string>());
      }
      auto by_project = settings->find("filesDestinationPathByProject");
      for (auto& p : file_scope::project_folder_paths(by_project == settings->end() ? nullptr : &*by_project))
        folders.push_back(std::move(p));
    }
  }
  if (folders.empty()) return fail(std::string(kNotSetUp));
  return folders;
}

bool is_media_extension(const fs::path& file) {
  std::string ext = file.extension().string();
  // The extension comes with its dot, while the table has none. A file named just ".png" has no
  // extension and so does not match.
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), ext) != kMediaExtensions.end();
}

Status allow_media_file(const shell::App& app, const std::string& path, const AdmitFile& admit) {
  QM_TRY(auto folders, media_folders_from_settings(app));
  // The folder list is never empty here, so each refusal replaces this text before it can be
  // returned.
  std::string reason(kNotSetUp);
  for (const auto& folder : folders) {
    // Being named in the settings is not enough: the folder must also be in the app's file scope,
    // and this is settled before the disk is consulted.
    if (!file_scope::is_path_in_scope(app, folder)) {
      reason = kNotChosen;
      continue;
    }
    std::error_code ec;
    // Both paths are made canonical, so a link inside the folder that leads elsewhere is compared
    // by its target and refused as outside.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) {
      reason = "sync folder unavailable: " + ec.message();
      continue;
    }
    const fs::path file = fs::canonical(path, ec);
    if (ec) {
      reason = "media file unavailable: " + ec.message();
      continue;
    }
    if (!lies_inside(file, root)) {
      reason = "file is outside the sync folder";
      continue;
    }
    if (!fs::is_regular_file(file, ec)) {
      reason = "not a file";
      continue;
    }
    if (!is_media_extension(file)) {
      reason = "not a media file";
      continue;
    }
    // Only the immediate parent counts: "media/raw/a.png" is refused, but a sync folder itself
    // named "media" may hold the file directly.
    const std::string holder = file.parent_path().filename().string();
    if (holder != "media" && holder != "assets") {
      reason = "not in a media folder";
      continue;
    }
    if (!admit) return fail("could not allow file: the web view has no asset scope");
    if (auto admitted = admit(file); !admitted) return fail("could not allow file: " + admitted.message());
    return ok();
  }
  return fail(reason);
}

Result<std::uint64_t> disk_free_bytes(const std::string& path) {
  fs::path current(path);
  std::error_code ec;
  // Climbs to the nearest existing folder, so a destination not yet created can be measured. The
  // root is its own parent and a bare relative name has an empty one; both end the climb.
  while (!fs::is_directory(current, ec)) {
    if (!current.has_relative_path() && !current.has_root_path()) return fail("no such folder");
    const fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return fail("no such folder");
    current = parent;
  }
  struct statvfs st {};
  if (::statvfs(current.c_str(), &st) != 0) return fail(std::strerror(errno));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace qm::folder_sync
