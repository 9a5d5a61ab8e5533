#include "folder_sync/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <fcntl.h>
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

// One appended step: an item's new state (its request part is not read back), folders about to be
// created, or a new phase.
struct JournalStep {
  std::optional<std::uint64_t> item;
  std::optional<MarkerItem> entry;
  std::vector<std::string> dirs;
  std::optional<MovePhase> phase;

  static auto describe() {
    using R = JournalStep;
    return rec::record<R>("JournalStep", rec::defaulted("item", &R::item), rec::defaulted("entry", &R::entry),
                          rec::defaulted("dirs", &R::dirs), rec::defaulted("phase", &R::phase));
  }
};

namespace {

// FNV-1a, 64 bits: tells a whole step line from one a crash cut short or left as zeros.
std::uint64_t line_check(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string hex16(std::uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kHex[v & 0xf];
  return out;
}

// "<compact step>\t<check>\n"; JSON text never holds a tab or a line feed of its own.
std::string step_line(const JournalStep& step) {
  std::string text = rec::write(step);
  const std::uint64_t check = line_check(text);
  text += '\t';
  text += hex16(check);
  text += '\n';
  return text;
}

std::optional<JournalStep> read_step_line(std::string_view line) {
  const size_t tab = line.rfind('\t');
  if (tab == std::string_view::npos || line.size() - tab != 17) return std::nullopt;
  const std::string_view text = line.substr(0, tab);
  if (hex16(line_check(text)) != line.substr(tab + 1)) return std::nullopt;
  auto step = rec::read_text<JournalStep>(text);
  if (!step) return std::nullopt;
  return std::move(step).value();
}

int phase_rank(MovePhase p) { return p == MovePhase::copying ? 0 : p == MovePhase::copied ? 1 : 2; }

bool apply_step(Marker& marker, const JournalStep& step) {
  if (step.item) {
    if (*step.item >= marker.items.size() || !step.entry) return false;
    MarkerItem& entry = marker.items[*step.item];
    CopyItem requested = std::move(entry.item);
    entry = *step.entry;
    entry.item = std::move(requested);
  }
  for (const auto& dir : step.dirs) {
    if (std::find(marker.created_dirs.begin(), marker.created_dirs.end(), dir) == marker.created_dirs.end())
      marker.created_dirs.push_back(dir);
  }
  // A phase only moves forward.
  if (step.phase && phase_rank(*step.phase) > phase_rank(marker.phase)) marker.phase = *step.phase;
  return true;
}

JournalStep item_step(const Marker& marker, std::size_t index) {
  JournalStep step;
  step.item = index;
  step.entry = marker.items[index];
  return step;
}

}  // namespace

Status write_marker(const fs::path& dir, const Marker& marker) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("marker dir: " + ec.message());
  QM_TRY(fs::path path, marker_path(dir, marker.project_id));
  // The record whole, then a line feed that the steps follow: a crash at any point leaves either the
  // previous journal or the new one, never a torn file.
  const std::string bytes = rec::write_pretty(marker) + "\n";
  AtomicWriteOptions options;
  options.create_parents = false;
  if (auto written = write_file_atomic(path, bytes, options); !written) return fail("marker: " + written.message());
  return ok();
}

Result<Marker> replay_journal(std::string_view text) {
  // The record: written indented, it ends with the first "}" at the start of a line; a record in any
  // other form is the first line.
  size_t end = std::string_view::npos;
  if (text.starts_with("{\n")) {
    const size_t close = text.find("\n}");
    if (close != std::string_view::npos) end = close + 2;
  } else {
    end = text.find('\n');
  }
  const std::string_view head = end == std::string_view::npos ? text : text.substr(0, end);
  QM_TRY(Marker marker, rec::read_text<Marker>(head));
  if (end == std::string_view::npos) return marker;
  std::string_view rest = text.substr(end);
  if (rest.starts_with("\n")) rest.remove_prefix(1);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a torn tail
    auto step = read_step_line(rest.substr(0, nl));
    if (!step || !apply_step(marker, *step)) break;
    rest.remove_prefix(nl + 1);
  }
  return marker;
}

Result<std::optional<Marker>> read_marker(const fs::path& dir, std::string_view project_id) {
  QM_TRY(fs::path path, marker_path(dir, project_id));
  auto bytes = file_scope::read_if_exists(path);
  if (!bytes) return fail("marker: " + bytes.message());
  if (!*bytes) return std::optional<Marker>();
  auto marker = replay_journal(**bytes);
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
    // Exactly "json": temporary siblings are never read.
    if (path.extension() != ".json") continue;
    auto bytes = file_scope::read_if_exists(path);
    if (!bytes || !*bytes) continue;
    auto marker = replay_journal(**bytes);
    if (marker) out.push_back(std::move(marker).value());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Marker& a, const Marker& b) { return a.project_id < b.project_id; });
  return out;
}

Result<Journal> Journal::start(const fs::path& dir, Marker marker) {
  QM_TRY_VOID(write_marker(dir, marker));
  QM_TRY(fs::path path, marker_path(dir, marker.project_id));
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return fail(std::string("marker: ") + std::strerror(errno));
  return Journal(dir, std::move(marker), std::move(file));
}

Status Journal::append(const std::vector<JournalStep>& steps) {
  std::string bytes;
  for (const auto& step : steps) bytes += step_line(step);
  // One write per call: a kill leaves whole lines before it and at most one torn line, which
  // reading passes over.
  if (auto written = write_fully(file_.get(), bytes); !written) return fail("marker: " + written.message());
  dirty_ = true;
  return ok();
}

void Journal::note_item(std::size_t index) { noted_.push_back(index); }

Status Journal::write_noted() {
  if (noted_.empty()) return ok();
  std::vector<JournalStep> steps;
  for (std::size_t i : noted_) steps.push_back(item_step(marker_, i));
  noted_.clear();
  return append(steps);
}

Status Journal::item(std::size_t index) {
  std::vector<JournalStep> steps;
  for (std::size_t i : noted_) steps.push_back(item_step(marker_, i));
  noted_.clear();
  steps.push_back(item_step(marker_, index));
  return append(steps);
}

Status Journal::created_dirs(const std::vector<std::string>& dirs) {
  JournalStep step;
  for (const auto& dir : dirs) {
    if (std::find(marker_.created_dirs.begin(), marker_.created_dirs.end(), dir) != marker_.created_dirs.end()) continue;
    marker_.created_dirs.push_back(dir);
    step.dirs.push_back(dir);
  }
  if (step.dirs.empty()) return ok();
  return append({step});
}

Status Journal::phase(MovePhase phase) {
  marker_.phase = phase;
  std::vector<JournalStep> steps;
  for (std::size_t i : noted_) steps.push_back(item_step(marker_, i));
  noted_.clear();
  JournalStep step;
  step.phase = phase;
  steps.push_back(step);
  QM_TRY_VOID(append(steps));
  return sync();
}

Status Journal::sync() {
  if (!dirty_) return ok();
  if (::fsync(file_.get()) != 0) return fail(std::string("marker: ") + std::strerror(errno));
  dirty_ = false;
  return ok();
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
