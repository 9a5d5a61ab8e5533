/*
 * Looks a model up by id, parses its JSON text into a Manifest and refuses one whose names could
 * not serve as paths or addresses. The checks build on each other: text is split at slashes, each
 * part must be plain, and the repository, path and source rules add their own demands.
 * read_model_manifest applies them all, so the helpers that work on a finished manifest check
 * nothing again. A caller therefore gets its Manifest from there before it asks for availability
 * or a file's address.
 */
#include "python_models/manifests.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qm::python_models {

namespace {

// Compared with >=, so 299 bytes is the longest path that passes.
constexpr size_t kMaxPathBytes = 300;  // paths must be shorter

// Every model is a placeholder until the release process publishes it: no revision, no files.
#define QM_PLACEHOLDER(id, repo)                                                               \
  ManifestEntry {                                                                              \
    id, "{\"id\":\"" id "\",\"repo\":\"" repo "\",\"revision\":\"\",\"files\":[],"            \
        "\"placeholder\":\"the model's files are not published for this build yet\"}"          \
  }

// The entries are views of string literals, which live as long as the program, so spans and views
// of this table never dangle.
constexpr std::array kBuiltin = {
    QM_PLACEHOLDER("unirig", "quillmoor/unirig"),
    QM_PLACEHOLDER("triposplat", "quillmoor/triposplat"),
    QM_PLACEHOLDER("anigen", "quillmoor/anigen"),
    QM_PLACEHOLDER("hi3d", "quillmoor/hi3d"),
    QM_PLACEHOLDER("hunyuan3d-2.1", "quillmoor/hunyuan3d-2.1"),
    QM_PLACEHOLDER("hy-nomas", "quillmoor/hy-nomas"),
    QM_PLACEHOLDER("matrix-game-4", "quillmoor/matrix-game-4"),
    QM_PLACEHOLDER("wevisone-vl-2b", "quillmoor/wevisone-vl-2b"),
    QM_PLACEHOLDER("unimate", "quillmoor/unimate"),
    QM_PLACEHOLDER("fish-speech-s2-pro", "quillmoor/fish-speech-s2-pro"),
    QM_PLACEHOLDER("aitoolkit-klein-4b", "quillmoor/aitoolkit-klein-4b"),
    QM_PLACEHOLDER("aitoolkit-klein-9b", "quillmoor/aitoolkit-klein-9b"),
    QM_PLACEHOLDER("triposg", "quillmoor/triposg"),
    QM_PLACEHOLDER("uniforge3d", "quillmoor/uniforge3d"),
    QM_PLACEHOLDER("infinisplat-v2", "quillmoor/infinisplat-v2"),
};

#undef QM_PLACEHOLDER

// Matched as endings, dot included and case kept: "a.py" passes, "a.PY" and "apy" do not.
constexpr std::array<std::string_view, 9> kFileKinds = {".py",  ".yaml", ".yml", ".json", ".safetensors",
                                                        ".txt", ".md",   ".cu",  ".jinja"};

// Keeps empty parts, so a doubled, leading or trailing slash shows up as one: "a//b" gives "a", ""
// and "b". Even empty text gives one (empty) part, which is why callers may use front() and back()
// unchecked. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

// Spelled out as ASCII ranges so the locale has no say. Bytes such as '%', '?', '#', a backslash
// or any part of a non-ASCII letter fail, which lets a checked name go into an address without
// escaping.
bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Not empty, not hidden (which also keeps "." and ".." out), no separator or other special byte.
bool plain_part(std::string_view part) {
  return !part.empty() && part.front() != '.' && std::all_of(part.begin(), part.end(), plain_char);
}

// Expects the last part of a path, not the whole path. A bare ".py" would match here, but
// plain_part refuses it for its leading dot.
bool known_file_kind(std::string_view name) {
  if (name == "LICENSE") return true;
  return std::any_of(kFileKinds.begin(), kFileKinds.end(), [&](std::string_view kind) { return name.ends_with(kind); });
}

// Exactly `digits` lower-case hexadecimal digits.
bool lower_hex(std::string_view text, size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Call only when file.from is set; it is dereferenced without a test. Unlike the file's own path,
// the source path needs no "src" or "weights" in front and may be a single part.
bool valid_source(const ModelFile& file) {
  const FileSource& from = *file.from;
  if (!valid_repo_id(from.repo) || !valid_commit(from.revision)) return false;
  if (from.path.size() >= kMaxPathBytes) return false;
  const auto source_parts = split(from.path);
  if (!std::all_of(source_parts.begin(), source_parts.end(), plain_part)) return false;
  // The file lands under its own first part with the source's file name; that name must pass too.
  const std::string local = std::string(split(file.path).front()) + "/" + std::string(source_parts.back());
  // With file path "weights/a/b.json" and source path "cfg/c.yaml", the text checked is
  // "weights/c.yaml". A source whose name has no known kind is refused here even when the file's
  // own path is fine.
  return valid_file_path(local);
}

}  // namespace

ManifestTable builtin_manifests() { return kBuiltin; }

bool valid_repo_id(std::string_view repo) {
  const auto parts = split(repo);
  // "owner" gives one part and "a/b/c" three, so both fail; "owner/" gives two but the second is
  // empty.
  return parts.size() == 2 && plain_part(parts[0]) && plain_part(parts[1]);
}

// Branch names, tags and shortened hashes fail, so an accepted revision names one fixed commit.
bool valid_commit(std::string_view revision) { return lower_hex(revision, 40); }

bool valid_file_path(std::string_view path) {
  if (path.size() >= kMaxPathBytes) return false;
  const auto parts = split(path);
  // A bare "src" stops here, since a file must lie below one of the two top folders.
  if (parts.size() < 2) return false;
  if (parts.front() != "src" && parts.front() != "weights") return false;
  if (!std::all_of(parts.begin(), parts.end(), plain_part)) return false;
  return known_file_kind(parts.back());
}

// The first entry with this id wins. Parsing comes before the checks, and the first check that
// fails decides the message, so a caller never receives a partly checked manifest.
Result<Manifest> read_model_manifest(std::string_view id, ManifestTable table) {
  const auto entry = std::find_if(table.begin(), table.end(), [&](const ManifestEntry& e) { return e.id == id; });
  if (entry == table.end()) return fail(std::string(id) + " is not a Python model the app knows");
  auto parsed = rec::read_text<Manifest>(entry->text);
  if (!parsed) return fail("model manifest: " + parsed.message());
  Manifest manifest = std::move(*parsed);
  if (!valid_repo_id(manifest.repo)) return fail("model manifest: bad repo " + manifest.repo);
  // An empty revision is let through because it marks a model that is not published;
  // model_available answers false for it.
  if (!manifest.revision.empty() && !valid_commit(manifest.revision))
    return fail("model manifest: the revision must be a full commit");
  for (const auto& file : manifest.files) {
    if (!valid_file_path(file.path) || !lower_hex(file.sha256, 64)) return fail("model manifest: bad file " + file.path);
    if (file.from && !valid_source(file)) return fail("model manifest: bad source for " + file.path);
  }
  return manifest;
}

// The file list matters as much as the revision: a loop asking whether all files are present would
// be satisfied by an empty list.
bool model_available(const Manifest& manifest) { return !manifest.revision.empty() && !manifest.files.empty(); }

// Repository, revision and path come together from one side, never mixed. They are joined as they
// stand, which relies on the checks of read_model_manifest.
std::string manifest_file_url(const Manifest& manifest, const ModelFile& file, std::string_view hub_base) {
  const std::string& repo = file.from ? file.from->repo : manifest.repo;
  const std::string& revision = file.from ? file.from->revision : manifest.revision;
  const std::string& path = file.from ? file.from->path : file.path;
  return std::string(hub_base) + "/" + repo + "/resolve/" + revision + "/" + path;
}

}  // namespace qm::python_models
