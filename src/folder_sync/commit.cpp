#include "folder_sync/commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/safe_fs.h"
#include "folder_sync/copy.h"
#include "folder_sync/journal.h"

namespace qm::folder_sync {

namespace fs = std::filesystem;

namespace {

// Whether the move's new copy of an item is still there as an entry of its own, of the same kind as
// the old copy (a file, or a link moved as a link). An old copy is only removed while it is: the new folder may have lost the file since (a deleted
// copy, a detached drive), or reach the very same file through a link, and then the old copy is the
// only one left.
// The new copy must also still look like what the move wrote there (its size, and for a copy the
// source's last-write time that it was given): a later item of the same move, or the user, may have
// put another file under its name, and then the old copy is the only one of its content.
bool new_copy_present(const std::optional<struct stat>& copy, const struct stat& old_copy, const MarkerItem& entry) {
  if (!copy || (copy->st_mode & S_IFMT) != (old_copy.st_mode & S_IFMT)) return false;
  if (copy->st_dev == old_copy.st_dev && copy->st_ino == old_copy.st_ino) return false;
  if (static_cast<uint64_t>(copy->st_size) != entry.size) return false;
  return entry.outcome != ItemOutcome::copied || modified_time(*copy) == entry.mtime;
}

// The new copy's own metadata, reached beneath the new folder without a link.
std::optional<struct stat> new_copy_metadata(int to, const MarkerItem& entry) {
  if (to < 0 || !entry.dest_rel) return std::nullopt;
  auto rel = safe_rel_path(*entry.dest_rel);
  if (!rel) return std::nullopt;
  ParentFolder at = open_parent_beneath(to, *rel);
  if (!at.folder) return std::nullopt;
  return own_metadata_at(at.folder.get(), at.name);
}

// The kind of entry a move takes: a regular file, or a link (moved as a link).
bool is_entry(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode); }

}  // namespace

Result<CommitReport> commit_move(const fs::path& journal_dir, std::string_view project_id, const FolderJudge& judge) {
  QM_TRY(auto read, read_marker(journal_dir, project_id));
  CommitReport report;
  if (!read) return report;
  Marker marker = std::move(*read);
  if (marker.phase == MovePhase::copying) return fail("the copy did not finish; it can only be undone");
  // Opened once, judged, and every removal goes through them.
  QM_TRY(MoveFolders folders, open_move_folders(marker, judge));
  if (marker.phase == MovePhase::copied) {
    // Written before any old copy is touched: from here on the move can only be finished.
    marker.phase = MovePhase::removing;
    QM_TRY_VOID(write_marker(journal_dir, marker));
  }

  const int from = folders.from.get();
  const int to = folders.to.get();
  for (const auto& entry : marker.items) {
    if (from < 0) break;
    auto rel = safe_rel_path(entry.item.rel);
    if (!rel) continue;
    // The old copy's own entry, its folders reached without a link.
    ParentFolder at = open_parent_beneath(from, *rel);
    if (!at.folder) continue;
    const auto st = own_metadata_at(at.folder.get(), at.name);
    if (!st || !is_entry(*st)) continue;

    const auto copy = new_copy_metadata(to, entry);
    // A file replaced by a link since it was copied is not what was moved: passed over.
    if (S_ISLNK(st->st_mode) && copy && !S_ISLNK(copy->st_mode)) continue;

    bool remove = false;
    switch (entry.outcome) {
      case ItemOutcome::copied:
      case ItemOutcome::identical:
        if (!entry.item.remove_after) {
          report.kept.push_back(entry.item.rel);
        } else if (static_cast<uint64_t>(st->st_size) != entry.size || modified_time(*st) != entry.mtime) {
          report.changed.push_back(entry.item.rel);
        } else if (!new_copy_present(copy, *st, entry)) {
          report.kept.push_back(entry.item.rel);
        } else {
          remove = true;
        }
        break;
      case ItemOutcome::skipped:
        if (entry.item.remove_after && entry.item.disposable) {
          remove = true;
        } else {
          report.kept.push_back(entry.item.rel);
        }
        break;
      case ItemOutcome::pending:
      case ItemOutcome::missing:
        report.kept.push_back(entry.item.rel);
        break;
    }
    if (!remove) continue;
    if (::unlinkat(at.folder.get(), at.name.c_str(), 0) == 0) {
      ++report.removed;
    } else if (errno != ENOENT) {
      return fail(std::string("remove old copy: ") + std::strerror(errno));
    }
  }

  for (const auto& dir : marker.prune_dirs) {
    if (from < 0) break;
    auto rel = safe_rel_path(dir);
    if (!rel) continue;
    ParentFolder at = open_parent_beneath(from, *rel);
    if (at.folder) ::unlinkat(at.folder.get(), at.name.c_str(), AT_REMOVEDIR);  // only when empty
  }
  QM_TRY_VOID(remove_marker(journal_dir, marker.project_id));
  return report;
}

namespace {

// Appends the entry `name` of `folder` (`rel` beneath the root), never following a link.
void walk_at(int folder, const std::string& name, const fs::path& rel, std::vector<ListedFile>& list) {
  const auto st = own_metadata_at(folder, name);
  if (!st) return;
  if (is_entry(*st)) {
    const auto mtime = modified_time(*st);
    const uint64_t ms = mtime ? mtime->secs * 1000 + mtime->nanos / 1000000 : 0;
    list.push_back(ListedFile{rel_path_text(rel), static_cast<uint64_t>(st->st_size), ms});
    return;
  }
  if (!S_ISDIR(st->st_mode)) return;
  UniqueFd dir(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  DIR* stream = ::fdopendir(dir.get());
  if (!stream) return;
  const int fd = dir.release();
  std::vector<std::string> names;
  while (const dirent* ent = ::readdir(stream)) {
    const std::string child = ent->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  for (const auto& child : names) walk_at(fd, child, rel / child, list);
  ::closedir(stream);
}

}  // namespace

void walk_sync_files_at(int root, const fs::path& rel, std::vector<ListedFile>& list) {
  ParentFolder at = open_parent_beneath(root, rel);
  if (at.folder) walk_at(at.folder.get(), at.name, rel, list);
}

void walk_sync_files(const fs::path& root, const fs::path& rel, std::vector<ListedFile>& list) {
  UniqueFd folder = open_folder(root);
  if (folder) walk_sync_files_at(folder.get(), rel, list);
}

Result<std::vector<ListedFile>> list_sync_files(const fs::path& root, const std::vector<std::string>& prefixes,
                                                const RootJudge& judge) {
  std::vector<fs::path> rels;
  for (const auto& prefix : prefixes) {
    QM_TRY(fs::path rel, safe_rel_path(prefix));
    rels.push_back(std::move(rel));
  }
  std::vector<ListedFile> list;
  UniqueFd folder = open_folder(root);
  if (folder && judge) {
    auto real = real_path(folder.get());
    if (!real) return list;
    QM_TRY_VOID(judge(*real));
  }
  for (const auto& rel : rels) {
    if (folder) walk_sync_files_at(folder.get(), rel, list);
  }
  std::stable_sort(list.begin(), list.end(), [](const ListedFile& a, const ListedFile& b) { return a.rel < b.rel; });
  list.erase(std::unique(list.begin(), list.end(), [](const ListedFile& a, const ListedFile& b) { return a.rel == b.rel; }),
             list.end());
  return list;
}

}  // namespace qm::folder_sync
