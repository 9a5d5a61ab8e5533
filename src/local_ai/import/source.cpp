/*
 * Turns a picked path into a canonical folder, and names within that folder into canonical file
 * paths. A picked file is reduced to its parent folder plus its name, and that name then limits
 * what the containment check accepts. The listing resolves the pick first, gathers candidate names
 * and sends the ones that pass its filters through that same check, so a listed name had passed it
 * at that moment. Nothing is kept between calls, so an earlier listing proves nothing about a
 * later use.
 */
#include "local_ai/import/source.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "local_ai/custom_files/store.h"
#include "local_ai/download/text.h"
#include "records/value.h"

namespace qm::local_ai::model_import {

namespace fs = std::filesystem;

namespace {

// Invalid UTF-8 is altered by the lossy conversion, so a name that survives unchanged is valid
// text.
bool valid_text(const std::string& s) { return rec::utf8_lossy(s) == s; }

}  // namespace

Result<ChosenPlace> resolve_picked_path(const fs::path& path) {
  if (!path.is_absolute()) return fail("the chosen path must be absolute");
  std::error_code ec;
  // Links are resolved here, so a picked link yields the target's folder and name, not the link's
  // own.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("can't reach the chosen path: " + ec.message());
  const fs::file_status status = fs::status(canonical, ec);
  if (ec) return fail("can't read the chosen path: " + ec.message());
  if (fs::is_directory(status)) return ChosenPlace{canonical, std::nullopt};
  if (fs::is_regular_file(status)) {
    if (!canonical.has_parent_path() || canonical.parent_path() == canonical) return fail("the chosen file has no folder");
    std::string name = canonical.filename().string();
    if (!valid_text(name)) return fail("the chosen file's name isn't readable");
    return ChosenPlace{canonical.parent_path(), std::move(name)};
  }
  return fail("the chosen path is neither a file nor a folder");
}

Result<fs::path> check_inside_folder(const fs::path& folder, const std::optional<std::string>& chosen,
                                     const std::string& name) {
  // The explicit length 3 keeps the NUL in the searched set; a plain literal would end at it.
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
  if (!plain || std::distance(fs::path(name).begin(), fs::path(name).end()) != 1)
    return fail("refused: " + name + " is not a file name in the chosen folder");
  if (chosen && name != *chosen) return fail("refused: only " + *chosen + " was chosen");
  std::error_code ec;
  // `folder` must be canonical already, because the resolved parent is compared with it as is. A
  // link to a sibling file passes, and the sibling's path is returned.
  const fs::path canonical = fs::canonical(folder / name, ec);
  if (ec) return fail("can't reach " + name + ": " + ec.message());
  // A link that points anywhere else ends up with another parent.
  if (canonical.parent_path() != folder) return fail("refused: " + name + " leads outside the chosen folder");
  if (!fs::is_regular_file(canonical, ec)) return fail(name + " is not a file");
  return canonical;
}

std::optional<std::string> lower_extension(std::string_view name) {
  // The last dot decides: "a.tar.GGUF" gives ".gguf", and "a." gives ".".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return download::text::lower_ascii(name.substr(dot));
}

bool is_importable_file(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kKinds = {".gguf", ".safetensors", ".json", ".ckpt",
                                                             ".pt",   ".pth",         ".bin"};
  const auto ext = lower_extension(name);
  return ext && std::find(kKinds.begin(), kKinds.end(), *ext) != kKinds.end();
}

Result<ImportListing> list_import_folder(const fs::path& path, bool all) {
  QM_TRY(ChosenPlace place, resolve_picked_path(path));
  std::vector<std::string> candidates;
  if (place.file) {
    candidates.push_back(*place.file);
  } else {
    std::error_code ec;
    fs::directory_iterator it(place.folder, ec);
    if (ec) return fail("can't list the chosen folder: " + ec.message());
    // A failed step ends the walk and keeps the names gathered so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (valid_text(name)) candidates.push_back(std::move(name));
    }
  }
  ImportListing listing;
  listing.is_dir = !place.file.has_value();
  listing.base = custom_files::path_text(place.folder);
  for (const auto& name : candidates) {
    if (listing.entries.size() >= kMaxListing) break;
    // A picked file is filtered too, so a hidden one gives an empty listing.
    if (name.front() == '.' || (!all && !is_importable_file(name))) continue;
    auto file = check_inside_folder(place.folder, place.file, name);
    if (!file) continue;
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    // An unreadable size is shown as 0 instead of dropping the entry.
    listing.entries.push_back({name, ec ? 0 : static_cast<uint64_t>(size)});
  }
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const ImportEntry& a, const ImportEntry& b) { return a.name < b.name; });
  return listing;
}

}  // namespace qm::local_ai::model_import
