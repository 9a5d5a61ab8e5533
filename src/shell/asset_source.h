// Where the windows' pages come from: one request path of the front-end scheme in, one answer out.
// The compiled-in asset store sits behind this; tests and development builds may serve a folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shell/types.h"

namespace qm::shell {

struct AssetResponse {
  int status = 404;
  std::string mime;
  Headers headers;  // e.g. {"Content-Security-Policy", ...}
  std::string body;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `request_path` is the path of the request URI as it arrived (still percent-encoded).
  virtual AssetResponse get(std::string_view request_path) const = 0;
};

// The MIME type the web view needs for a file name ("text/html; charset=utf-8" for ".html", ...).
std::string mime_for_path(std::string_view path);

// Serves the files of one folder. Paths are percent-decoded; "." and ".." segments, encoded
// separators and NUL bytes are refused; a missing file falls back to the path with ".html", then
// with "/index.html", then to "index.html", as the front end's router expects.
class DirectoryAssetSource : public AssetSource {
 public:
  explicit DirectoryAssetSource(std::filesystem::path root);
  AssetResponse get(std::string_view request_path) const override;

 private:
  std::filesystem::path root_;
};

}  // namespace qm::shell
