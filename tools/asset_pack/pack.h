// The asset packer: turns the built front end into one store image (see assets/store_format.h).
//
// Every file is compressed by itself as one Brotli stream (window 22); every script file's content
// and every inline script of every page is hashed into a content-security hash source; both maps are
// perfect-hash maps over the paths. The same files and options always give the same bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "assets/store_format.h"
#include "core/result.h"

namespace qm::asset_pack {

struct InputFile {
  std::string path;   // from the front end's root: "/app/index.html"
  std::string bytes;  // the file's content
};

struct PackOptions {
  int quality = 9;    // Brotli quality, 0-11
  unsigned jobs = 0;  // compression threads; 0 = one per processor
};

// Every regular file under `root`, sorted by path (byte order). Folders are not followed through
// symbolic links.
Result<std::vector<InputFile>> read_folder(const std::filesystem::path& root);

// The folders under `root` (itself included), for build dependency lists.
std::vector<std::filesystem::path> folders_of(const std::filesystem::path& root);

// The store image of `files` (in any order; paths must be distinct, begin with "/" and not end in
// "/").
Result<std::string> pack(std::vector<InputFile> files, const PackOptions& options = {});

// "'sha256-<Base64 of the SHA-256 digest>'".
std::string hash_source(std::string_view bytes);

// The contents of the inline script elements of an HTML page (no "src" attribute, non-empty), in
// document order, exactly as written between the tags.
std::vector<std::string_view> inline_scripts(std::string_view html);

// A perfect-hash map over `keys`: the key, the displacement pairs and each key's slot.
struct PerfectHash {
  uint64_t key = 0;
  std::vector<assets::format::Bucket> buckets;
  std::vector<uint32_t> slots;  // slots[i] is keys[i]'s row
};
Result<PerfectHash> perfect_hash(const std::vector<std::string_view>& keys);

}  // namespace qm::asset_pack
