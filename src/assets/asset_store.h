// The front-end asset store compiled into the program, and the answer to one request of the
// front-end scheme.
//
// The store is one read-only image (made at build time by tools/asset_pack, linked in as raw
// bytes): every file of the built front end compressed by itself as one Brotli stream, found by an
// exact, case-sensitive path lookup in a perfect-hash map, plus the content-security hash sources of
// the script files and of each page's inline scripts. Nothing is unpacked or cached: every request
// decompresses its file again.
//
// The desktop shell answers each request of its front-end scheme with:
//
//   auto response = qm::assets::serve(qm::assets::embedded_store(), request_path);
//   // response.status (200 or 404), response.mime, response.headers, response.body
//
// `request_path` is the path part of the request URI as it arrives (still percent-encoded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/csp.h"
#include "core/result.h"

namespace qm::assets {

// The custom scheme that serves the store to the windows; pages live at
// "<kFrontendScheme>://localhost/<path>" (the main window's page is "/app/").
inline constexpr std::string_view kFrontendScheme = "quillmoor-app";

enum class HashKind : uint8_t { script = 0, style = 1 };

// One content-security hash source: "'sha256-<44 Base64 characters>'".
struct ScriptHash {
  HashKind kind = HashKind::script;
  std::string_view text;
  bool operator==(const ScriptHash&) const = default;
};

// One row of the asset map as stored: the path and its compressed bytes.
struct StoredEntry {
  std::string_view path;
  std::span<const std::byte> bytes;
};

// A view over a store image. Small and copyable; owns nothing (the image outlives it: the embedded
// one is static data).
class EmbeddedAssetStore {
 public:
  EmbeddedAssetStore() = default;  // the empty store: every lookup is "not found"

  // Checks the header and the table extents of an image made by the asset packer.
  static Result<EmbeddedAssetStore> open(std::span<const std::byte> image);

  // The decompressed bytes of the file at `path` (exact and case-sensitive, with its leading "/"),
  // or nothing when the path is not in the store or its stream does not decompress.
  std::optional<std::string> load_asset(std::string_view path) const;

  // Every row in table order, bytes as stored (compressed).
  std::vector<StoredEntry> stored_entries() const;

  // All script-file hashes of the store in order, then the inline-script hashes of `page` (none
  // when the page has no row).
  std::vector<ScriptHash> page_hashes(std::string_view page) const;

  // The start hook; nothing to do.
  void start() const {}

  size_t size() const { return asset_count_; }

 private:
  std::span<const std::byte> image_;
  size_t asset_count_ = 0;
  friend class StoreReader;
};

// The store of the front end built with the program (empty when the program was built without
// one). Defined by the qm_assets_embedded library.
const EmbeddedAssetStore& embedded_store();

struct Response {
  int status = 404;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Content-Security-Policy", ...}
  std::string body;
};

// What a page response's policy is made from: the directive map, the directives not to extend with
// nonces or hashes, and the front-end scheme the policy's custom-protocol origins name.
struct PagePolicyConfig {
  const CspDirectiveMap* directives = nullptr;  // nullptr: the compiled-in map (compiled_csp())
  std::vector<std::string> no_extend = {"style-src"};
};

// Paths longer than this (as requested, before decoding) are answered as not found.
inline constexpr size_t kMaxRequestPath = 2048;

// Answers one request of the front-end scheme: 200 with the decompressed file, its MIME type and,
// for a page (".html"), a "Content-Security-Policy" header with fresh nonces put into the page's
// script-nonce placeholders; otherwise 404 with an empty body. A path that is malformed, traverses
// ("." or ".." segments), carries an encoded separator or is too long is a 404 too.
Response serve(const EmbeddedAssetStore& store, std::string_view request_path,
               const PagePolicyConfig& policy = {});

}  // namespace qm::assets
