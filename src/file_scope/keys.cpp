/*
 * Turns paths and scope patterns into plain text keys and decides with them which folders are too
 * sensitive to grant. scope_path_pattern makes the keys; the small helpers split and compare them
 * by whole path parts. sensitive_folders builds two lists of folded keys from the user's and the
 * application's folders, and is_sensitive_path tests a key against them. The key passed in must be
 * folded the same way, or differences in case would hide a match.
 */
#include "file_scope/keys.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "core/paths.h"
#include "records/doc.h"
#include "shell/app.h"

namespace qm::file_scope {

namespace fs = std::filesystem;

namespace {

bool is_glob_char(char c) { return c == '*' || c == '?' || c == '[' || c == ']'; }

// The code point of a valid UTF-8 sequence of `len` bytes at `i`.
char32_t code_point(std::string_view s, size_t i, size_t len) {
  // The first byte gives its low bits and each following byte adds six. For C3 89: 0x03 shifted
  // left by six, joined with 0x09, is 0xC9.
  const auto b = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Lower-cases every character that decodes; bytes that are not UTF-8 stay as they are.
std::string lower_text(std::string_view s) {
  // Made once and kept for the life of the program. It does not depend on the user's locale; if it
  // cannot be made, only ASCII letters are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    const size_t len = rec::detail::utf8_sequence(s, i);
    if (len == 0 || !utf8) {
      out.push_back(s[i++]);
      continue;
    }
    rec::detail::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(code_point(s, i, len)), utf8)));
    i += len;
  }
  return out;
}

}  // namespace

// Undoes the escapes in one pass, then rebuilds the text part by part: "/a/[[]b]/./c/" becomes
// "/a/[b]/./c/" and then "/a/[b]/c". It works on text alone, so ".." stays and links are not
// followed.
std::string scope_path_pattern(std::string_view text, bool to_slashes, bool lower) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[' && i + 2 < text.size() && is_glob_char(text[i + 1]) && text[i + 2] == ']') {
      s.push_back(text[i + 1]);
      i += 2;
    } else {
      s.push_back(text[i]);
    }
  }
  // Must come before the slashes are turned, since the prefix is matched with its backslashes.
  if (s.starts_with("\\\\?\\") && !std::string_view(s).substr(4).starts_with("UNC\\")) s.erase(0, 4);
  if (to_slashes) std::replace(s.begin(), s.end(), '\\', '/');

  std::string out;
  if (s.starts_with('/')) out.push_back('/');
  bool first = true;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + start, end - start);
    if (!part.empty() && part != ".") {
      if (!first) out.push_back('/');
      out.append(part);
      first = false;
    }
    start = end + 1;
  }
  return lower ? lower_text(out) : out;
}

std::string_view last_pattern_segment(std::string_view key) {
  const size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives none. The view points into the key, which must
// outlive it.
std::optional<std::string_view> pattern_parent(std::string_view key) {
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return key.substr(0, 1);
  return key.substr(0, slash);
}

bool is_same_or_inside(std::string_view x, std::string_view root) {
  if (x == root) return true;
  if (!x.starts_with(root)) return false;
  // Here x is longer than root, so the index is in range. The slash test keeps "/ab" out of "/a";
  // a root such as "/" already ends in one.
  return root.ends_with('/') || x[root.size()] == '/';
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

SensitiveFolders sensitive_folders(const shell::App& app) {
  const shell::PathResolver paths = app.path();
  std::vector<fs::path> closed;
  std::vector<fs::path> open;
  if (auto home = paths.home_dir()) {
    for (const char* name : {".ssh", ".aws", ".gnupg", ".config", ".local", ".kube", ".docker"})
      closed.push_back(*home / name);
    for (const char* name : {"Application Support", "Keychains", "LaunchAgents", "Preferences"})
      closed.push_back(*home / "Library" / name);
    // Home and its Library are open roots: "/home/ann" and "/home" are refused, but
    // "/home/ann/Documents" is not refused on their account.
    open.push_back(*home);
    open.push_back(*home / "Library");
  }
  // The system's configuration, local data and data folders (the XDG base folders of this user),
  // then the application's own folders.
  const AppDirs dirs = app_dirs();
  closed.push_back(dirs.config.parent_path());
  closed.push_back(dirs.local_data.parent_path());
  closed.push_back(dirs.data.parent_path());
  for (auto dir : {paths.app_data_dir(), paths.app_local_data_dir(), paths.app_config_dir(), paths.app_cache_dir(),
                   paths.app_log_dir()})
    if (dir) closed.push_back(*dir);

  auto keys = [](const std::vector<fs::path>& folders) {
    std::vector<std::string> out;
    auto add = [&](const std::string& key) {
      // An empty key must stay out: is_same_or_inside would take every absolute path to lie inside
      // it.
      if (!key.empty() && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    };
    for (const auto& f : folders) {
      if (f.empty()) continue;
      add(folded_key(f.string()));
      // A folder that is itself a link is listed under its target too, so either spelling is
      // caught. One that does not exist yet keeps just its written key.
      if (auto c = canonical_path(f)) add(folded_key(c->string()));
    }
    return out;
  };
  return {keys(closed), keys(open)};
}

// Closed trees are tested both ways: with "/home/ann/.ssh" closed, "/home/ann/.ssh/keys" lies
// inside it and "/home/ann" contains it, so both are refused. Granting a parent recursively would
// otherwise open the closed folder as well.
bool is_sensitive_path(const SensitiveFolders& folders, std::string_view key) {
  for (const auto& e : folders.closed_trees)
    if (is_same_or_inside(key, e) || is_same_or_inside(e, key)) return true;
  for (const auto& e : folders.open_roots)
    if (key == e || is_same_or_inside(e, key)) return true;
  return false;
}

}  // namespace qm::file_scope
