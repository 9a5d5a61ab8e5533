#include "folder_sync/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

#include "core/atomic_file.h"
#include "file_scope/files.h"
#include "shell/app.h"

namespace qm::folder_sync {

namespace fs = std::filesystem;

Result<fs::path> migrations_dir(const shell::App& app) {
  auto data = app.path().app_data_dir();
  if (!data) return fail("app data dir: " + data.message());
  return *data / kMigrationsFolder;
}

bool valid_project_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Result<fs::path> marker_path(const fs::path& dir, std::string_view project_id) {
  if (!valid_project_id(project_id)) return fail("bad project id");
  return dir / (std::string(project_id) + ".json");
}

Status write_marker(const fs::path& dir, const Marker& marker) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("marker dir: " + ec.message());
  QM_TRY(fs::path path, marker_path(dir, marker.project_id));
  const std::string bytes = rec::write_pretty(marker);
  // Written beside the journal as "<id>.json.tmp", flushed, then renamed over it: a crash at any
  // point leaves either the previous journal or the new one, never a torn file.
  AtomicWriteOptions options;
  options.temp_suffix = ".tmp";
  options.create_parents = false;
  if (auto written = write_file_atomic(path, bytes, options); !written) return fail("marker: " + written.message());
  return ok();
}

Result<std::optional<Marker>> read_marker(const fs::path& dir, std::string_view project_id) {
  QM_TRY(fs::path path, marker_path(dir, project_id));
  auto bytes = file_scope::read_if_exists(path);
  if (!bytes) return fail("marker: " + bytes.message());
  if (!*bytes) return std::optional<Marker>();
  auto marker = rec::read_text<Marker>(**bytes);
  if (!marker) return fail("marker unreadable: " + marker.message());
  return std::optional<Marker>(std::move(marker).value());
}

Status remove_marker(const fs::path& dir, std::string_view project_id) {
  QM_TRY(fs::path path, marker_path(dir, project_id));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::string("marker: ") + std::strerror(errno));
  return ok();
}

std::vector<Marker> pending_markers(const fs::path& dir) {
  std::vector<Marker> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // Exactly "json": the temporary siblings ("json.tmp") are never read.
    if (path.extension() != ".json") continue;
    auto bytes = file_scope::read_if_exists(path);
    if (!bytes || !*bytes) continue;
    auto marker = rec::read_text<Marker>(**bytes);
    if (marker) out.push_back(std::move(marker).value());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Marker& a, const Marker& b) { return a.project_id < b.project_id; });
  return out;
}

Result<fs::path> safe_rel_path(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return fail("empty path");
  const auto unsafe = [&] { return fail("unsafe path: " + std::string(text)); };
  // A "\" left at the front is a root (or the start of a share name) on the platform the page may
  // have written the path on.
  if (rest.front() == '\\') return unsafe();
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    const bool first = parts.empty();
    if (part == ".") {
      if (first) return unsafe();
      continue;
    }
    if (part == "..") return unsafe();
    // A drive ("C:", "C:x") is only a prefix in front position.
    if (first && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z')))
      return unsafe();
    // The system would end the name at a NUL byte, and "..\0" would become "..".
    if (part.find('\0') != std::string_view::npos) return unsafe();
    parts.push_back(part);
  }
  if (parts.empty()) return fail("empty path");
  fs::path out;
  for (auto part : parts) out /= fs::path(std::string(part));
  return out;
}

std::string rel_path_text(const fs::path& rel) {
  std::string out;
  for (const auto& part : rel) {
    if (!out.empty()) out += '/';
    out += part.string();
  }
  return out;
}

Marker new_marker(const CopyRequest& request) {
  Marker m;
  m.version = 1;
  m.project_id = request.project_id;
  m.from = request.from;
  m.to = request.to;
  m.phase = MovePhase::copying;
  m.items.reserve(request.items.size());
  for (const auto& item : request.items) {
    MarkerItem mi;
    mi.item = item;
    m.items.push_back(std::move(mi));
  }
  m.prune_dirs = request.prune_dirs;
  m.meta = request.meta;
  return m;
}

}  // namespace qm::folder_sync
