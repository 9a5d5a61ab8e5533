// Records of moving a Folder Sync folder: the page's copy request, the journal of one move (one file
// per project), the progress messages of the copy, the replies of the copy and commit steps, and the
// file listing the page plans a move with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace qm::folder_sync {

// What the copy does when the new folder already has a file at the item's path.
enum class OnConflict { overwrite, skip, keep_both };
inline auto describe(OnConflict) { return rec::names<OnConflict>("overwrite", "skip", "keep_both"); }

// What happened to one item; set once, from pending to one of the others.
enum class ItemOutcome { pending, copied, identical, skipped, missing };
inline auto describe(ItemOutcome) {
  return rec::names<ItemOutcome>("pending", "copied", "identical", "skipped", "missing");
}

// Stage of one move: until "removing" is written the whole move can be undone.
enum class MovePhase { copying, copied, removing };
inline auto describe(MovePhase) { return rec::names<MovePhase>("copying", "copied", "removing"); }

// A file's last-write time since 1970 UTC, written as [seconds, nanoseconds].
struct FileTime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const FileTime&) const = default;
};

// A file written under another name by the keep_both rule: [rel as requested, rel written].
struct Renamed {
  std::string rel;
  std::string written;
  bool operator==(const Renamed&) const = default;
};

struct CopyItem {
  std::string rel;  // relative to the old folder
  OnConflict on_conflict = OnConflict::overwrite;
  bool remove_after = false;  // the commit removes the old copy
  bool disposable = false;    // ... even when the item was skipped

  bool operator==(const CopyItem&) const = default;
  static auto describe() {
    using R = CopyItem;
    return rec::record<R>("CopyItem", rec::field("rel", &R::rel), rec::field("onConflict", &R::on_conflict),
                          rec::defaulted("removeAfter", &R::remove_after), rec::defaulted("disposable", &R::disposable));
  }
};

// The `request` argument of "folder_sync_migrate_copy".
struct CopyRequest {
  std::string project_id;
  std::string from;
  std::string to;
  std::vector<CopyItem> items;
  std::vector<std::string> prune_dirs;  // relative to the old folder; removed at the commit when empty
  rec::Value meta;                      // the page's own data, kept untouched

  bool operator==(const CopyRequest&) const = default;
  static auto describe() {
    using R = CopyRequest;
    return rec::record<R>("CopyRequest", rec::field("projectId", &R::project_id), rec::field("from", &R::from),
                          rec::field("to", &R::to), rec::field("items", &R::items),
                          rec::defaulted("pruneDirs", &R::prune_dirs), rec::defaulted("meta", &R::meta));
  }
};

struct MarkerItem {
  CopyItem item;
  ItemOutcome outcome = ItemOutcome::pending;
  std::optional<std::string> dest_rel;  // relative to the new folder, once chosen
  bool created = false;                 // no file was at destRel before the copy
  std::uint64_t size = 0;
  std::optional<FileTime> mtime;
  std::optional<std::string> hash;  // SHA-256, lower-case hex

  bool operator==(const MarkerItem&) const = default;
  static auto describe() {
    using R = MarkerItem;
    return rec::record<R>("MarkerItem", rec::field("item", &R::item), rec::field("outcome", &R::outcome),
                          rec::field("destRel", &R::dest_rel), rec::field("created", &R::created),
                          rec::field("size", &R::size), rec::field("mtime", &R::mtime), rec::field("hash", &R::hash));
  }
};

// The journal of one move.
struct Marker {
  std::uint32_t version = 1;
  std::string project_id;
  std::string from;
  std::string to;
  MovePhase phase = MovePhase::copying;
  std::vector<MarkerItem> items;
  std::vector<std::string> created_dirs;  // relative to the new folder, in creation order
  std::vector<std::string> prune_dirs;
  rec::Value meta;

  bool operator==(const Marker&) const = default;
  static auto describe() {
    using R = Marker;
    return rec::record<R>("Marker", rec::field("version", &R::version), rec::field("projectId", &R::project_id),
                          rec::field("from", &R::from), rec::field("to", &R::to), rec::field("phase", &R::phase),
                          rec::field("items", &R::items), rec::field("createdDirs", &R::created_dirs),
                          rec::field("pruneDirs", &R::prune_dirs), rec::defaulted("meta", &R::meta));
  }
};

// One message on the copy's "onProgress" channel, after each item.
struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
  std::string rel;

  bool operator==(const Progress&) const = default;
  static auto describe() {
    using R = Progress;
    return rec::record<R>("Progress", rec::field("done", &R::done), rec::field("total", &R::total),
                          rec::field("bytes", &R::bytes), rec::field("rel", &R::rel));
  }
};

struct CopyReport {
  std::uint64_t copied = 0;
  std::uint64_t identical = 0;
  std::uint64_t skipped = 0;
  std::uint64_t missing = 0;
  std::vector<Renamed> renamed;
  std::uint64_t bytes = 0;

  bool operator==(const CopyReport&) const = default;
  static auto describe() {
    using R = CopyReport;
    return rec::record<R>("CopyReport", rec::field("copied", &R::copied), rec::field("identical", &R::identical),
                          rec::field("skipped", &R::skipped), rec::field("missing", &R::missing),
                          rec::field("renamed", &R::renamed), rec::field("bytes", &R::bytes));
  }
};

struct CommitReport {
  std::uint64_t removed = 0;
  std::vector<std::string> changed;
  std::vector<std::string> kept;

  bool operator==(const CommitReport&) const = default;
  static auto describe() {
    using R = CommitReport;
    return rec::record<R>("CommitReport", rec::field("removed", &R::removed), rec::field("changed", &R::changed),
                          rec::field("kept", &R::kept));
  }
};

struct ListedFile {
  std::string rel;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;

  bool operator==(const ListedFile&) const = default;
  static auto describe() {
    using R = ListedFile;
    return rec::record<R>("ListedFile", rec::field("rel", &R::rel), rec::field("size", &R::size),
                          rec::field("mtimeMs", &R::mtime_ms));
  }
};

}  // namespace qm::folder_sync

// The copy's progress record under the name the channel's users know it by (other engines have a
// progress record of their own).
namespace qm::folder_sync_migrate {
using Progress = folder_sync::Progress;
}

namespace qm::rec {

template <>
struct Codec<folder_sync::FileTime> {
  static Status read(const In& in, folder_sync::FileTime& out);
  static void write(Out& out, const folder_sync::FileTime& v);
};

template <>
struct Codec<folder_sync::Renamed> {
  static Status read(const In& in, folder_sync::Renamed& out);
  static void write(Out& out, const folder_sync::Renamed& v);
};

}  // namespace qm::rec
