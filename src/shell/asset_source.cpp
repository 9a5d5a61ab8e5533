/*
 * Answers page requests from a folder on disk. A request path is decoded, checked segment by
 * segment, stripped of outer slashes and then tried as up to four file names; the first that can
 * be read gives both the body and the MIME type. Whatever fails on the way ends as the default 404
 * answer.
 */
#include "shell/asset_source.h"

#include <array>
#include <fstream>
#include <sstream>

#include "shell/scheme.h"

namespace qm::shell {

namespace fs = std::filesystem;

std::string mime_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".txt", "text/plain; charset=utf-8"},
      {".gz", "application/gzip"},
  }};
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // The dot must come after the last slash: in "/v1.2/app" the dot is at 3 and the slash at 5, so
  // the file has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    // The cast matters because tolower is undefined for negative char values.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [suffix, type] : kTypes)
      if (ext == suffix) return std::string(type);
  }
  return "application/octet-stream";
}

DirectoryAssetSource::DirectoryAssetSource(fs::path root) : root_(std::move(root)) {}

namespace {

// A decoded path that stays inside the served folder: no "." or ".." segments, no NUL, no
// backslash (an encoded separator would otherwise slip past the segment test).
bool safe_relative(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  // "a/.." gives "a", then start 2 and "..", which is refused. A path ending in '/' yields one
  // last empty segment, which passes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> read_regular(const fs::path& file) {
  std::error_code ec;
  // With the error code a missing file gives false instead of an exception; a folder is refused
  // too, so its index.html gets a turn.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // An empty file inserts nothing and still returns an empty string, not nullopt.
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

AssetResponse DirectoryAssetSource::get(std::string_view request_path) const {
  AssetResponse response;
  std::string decoded;
  // Decoding comes first so that "%2e%2e" is tested as "..".
  if (!percent_decode(request_path, decoded) || !safe_relative(decoded)) return response;
  while (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
  while (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";

  // "/app/" tries "app", "app.html", "app/index.html", then "index.html", so an unknown path still
  // gets status 200 with the start page.
  for (const std::string& candidate : {decoded, decoded + ".html", decoded + "/index.html", std::string("index.html")}) {
    // The candidate must have no leading slash here: joining an absolute path would discard root_.
    if (auto bytes = read_regular(root_ / candidate)) {
      response.status = 200;
      response.mime = mime_for_path(candidate);
      response.body = std::move(*bytes);
      return response;
    }
  }
  return response;
}

}  // namespace qm::shell
