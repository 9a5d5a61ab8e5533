/*
 * Ids and relative paths are checked against short lists of allowed characters and fixed length
 * limits, and come back unchanged or as an error; nothing is repaired. custom_file_path runs the
 * path check itself before joining, so its callers need no check of their own.
 */
#include "local_ai/custom_files/rules.h"

#include <vector>

namespace qm::local_ai::custom_files {

namespace {

// Lower case only, unlike path_char, so two ids can't differ just by case.
bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'; }

bool path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Empty parts are kept: "a//b" gives "a", "", "b", and "/a" gives "", "a". part_ok then refuses
// them, which rules out absolute paths, doubled slashes and a trailing slash.
std::vector<std::string_view> split_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool part_ok(std::string_view part) {
  if (part.empty() || part.size() > kMaxPartBytes || part.front() == '.' || part == "..") return false;
  for (char c : part)
    if (!path_char(c)) return false;
  return true;
}

}  // namespace

Result<std::string> check_custom_id(const std::string& id) {
  // The minimum length is one more than the prefix, so "custom-" alone (7 bytes) fails and
  // "custom-a" (8) passes. Taking substr of a shorter id is fine, as it is cut to what is there.
  const std::string_view v = id;
  bool good = v.substr(0, kCustomIdPrefix.size()) == kCustomIdPrefix && v.size() >= kMinIdBytes &&
              v.size() <= kMaxIdBytes && v.find("..") == std::string_view::npos;
  for (char c : v) good = good && id_char(c);
  if (!good) return fail("invalid custom model id: " + id);
  return id;
}

Result<std::string> check_custom_path(const std::string& path) {
  const auto refused = [&] { return fail("invalid file path: " + path); };
  if (path.empty() || path.size() > kMaxPathBytes) return refused();
  const auto parts = split_parts(path);
  if (parts.size() > kMaxPathParts) return refused();
  for (auto part : parts)
    if (!part_ok(part)) return refused();
  // part_ok lets dots through after the first character, so a name like "a..b" is refused only
  // here.
  if (path.find("..") != std::string::npos) return refused();
  return path;
}

Result<std::filesystem::path> custom_file_path(const std::filesystem::path& folder, const std::string& path) {
  QM_TRY(std::string checked, check_custom_path(path));
  std::filesystem::path out = folder;
  // Joining an absolute part would replace `folder` altogether; checked parts hold no slash, so
  // each one only extends it.
  for (auto part : split_parts(checked)) out /= std::string(part);
  return out;
}

std::optional<std::string_view> runtime_dir_name(ModelRuntime runtime) {
  switch (runtime) {
    case ModelRuntime::text: return std::nullopt;
    case ModelRuntime::media: return "media";
    case ModelRuntime::stt: return "stt";
    case ModelRuntime::tts: return "tts";
    case ModelRuntime::ocr: return "ocr";
    case ModelRuntime::files: return "custom";
  }
  return std::nullopt;
}

}  // namespace qm::local_ai::custom_files
