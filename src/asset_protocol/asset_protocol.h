// The web view's "asset" scheme: "asset://localhost/<percent-encoded absolute path>" serves a file
// from disk, but only a file that was admitted to the asset scope during this run (the scope starts
// empty). Media elements read such files in byte ranges, so Range requests are answered 206 with at
// most kMaxRangeBytes per answer; an open range ("bytes=N-") gets the next chunk and the element
// asks again. Only the application's own pages are answered (the shell's origin rule, applied to
// every scheme it serves).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/app.h"
#include "shell/scheme.h"

namespace qm::asset_protocol {

inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr uint64_t kMaxRangeBytes = 8ull << 20;
// A request without a range reads the whole file into one answer; larger files need ranges.
inline constexpr uint64_t kMaxWholeFileBytes = 64ull << 20;

// The files the web view may load through the scheme. Managed as application state; thread-safe.
class AssetScope {
 public:
  // Admits one file by its canonical path (links resolved); fails when it cannot be resolved or
  // is not a regular file.
  Status allow_file(const std::filesystem::path& path);
  // Whether this canonical path was admitted.
  bool is_allowed(const std::filesystem::path& canonical) const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> files_;
};

// The local path a scheme URI path names ("/%2Fhome%2Fa.mp4" and "/home/a.mp4" both give
// "/home/a.mp4"); absent when it is malformed or holds a NUL.
std::optional<std::filesystem::path> path_of_request(std::string_view uri_path);

// One request against a scope: 200 / 206 with the bytes, 404 for anything not admitted (the
// answer never tells which files exist), 416 for a range outside the file, 405 for other methods.
shell::SchemeResponse serve_asset(const AssetScope& scope, const shell::SchemeRequest& request);

// Registers the scheme on the builder; requests are served from the app's managed AssetScope.
void register_asset_scheme(shell::Builder& builder);

}  // namespace qm::asset_protocol
