/*
 * Maps a path to a MIME type by taking the extension of its last segment, lowering its case and
 * searching a fixed table from the top, with a generic binary type as the fallback.
 */
#include "assets/mime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace qm::assets {

namespace {

// Keys must be lower case, since the lookup lowers only the path's extension. Adjust the array
// size with the rows: too many rows do not compile, too few leave empty pairs at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wav", "audio/wav"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"gz", "application/gzip"},
    {"pdf", "application/pdf"},
}};

}  // namespace

std::string_view mime_type(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // Only the last dot of the last segment counts: "a.b/file" has no extension, "x.tar.gz" gives
  // "gz", and "name." ends here.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  auto ext = name.substr(dot + 1);
  // Bounds the copy below; the longest key, "webmanifest", has 11 characters.
  if (ext.size() > 16) return "application/octet-stream";
  std::string lower(ext);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kTypes)
    if (e == lower) return type;
  return "application/octet-stream";
}

}  // namespace qm::assets
