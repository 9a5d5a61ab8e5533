// The layout of a store image, shared by the asset packer (which writes it) and the reader.
//
// All numbers are little-endian. The image is: a 128-byte header, then the tables (8-byte aligned
// rows), then the texts (paths and hash sources), then the compressed streams. Every offset counts
// from the start of the image.
//
// Both maps (files by path, inline-script hashes by page) are hash-and-displace perfect-hash maps:
// a path hashes with the map's key to (g, f1, f2); the displacement pair (d1, d2) of bucket
// g % buckets gives the slot (d2 + f1 * d1 + f2) % rows, in 32-bit wrapping arithmetic. The packer
// chooses the key and the pairs so that every path of the build has a slot of its own; a lookup still
// compares the row's path with the one asked for, byte for byte.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::assets::format {

inline constexpr char kMagic[8] = {'Q', 'M', 'A', 'S', 'S', 'E', 'T', 'S'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kHeaderSize = 128;
// One displacement pair for every five rows, a remainder counting as one more pair.
inline constexpr uint32_t kRowsPerBucket = 5;
// Brotli window of every stream (2^22 - 16 bytes).
inline constexpr int kBrotliWindow = 22;

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t header_size;
  uint64_t image_size;
  uint64_t asset_key;
  uint32_t asset_count;
  uint32_t asset_bucket_count;
  uint64_t asset_buckets_off;
  uint64_t asset_rows_off;
  uint32_t script_hash_count;
  uint32_t page_count;
  uint64_t script_hashes_off;
  uint64_t page_key;
  uint32_t page_bucket_count;
  uint32_t page_hash_count;  // inline-script hash rows of all pages together
  uint64_t page_buckets_off;
  uint64_t page_rows_off;
  uint64_t page_hashes_off;
  uint8_t reserved[16];
};
static_assert(sizeof(Header) == kHeaderSize);

struct Bucket {
  uint32_t d1;
  uint32_t d2;
};
static_assert(sizeof(Bucket) == 8);

struct AssetRow {
  uint64_t path_off;
  uint64_t data_off;
  uint64_t data_len;   // stored (compressed) length
  uint64_t plain_len;  // decompressed length
  uint32_t path_len;
  uint32_t reserved;
};
static_assert(sizeof(AssetRow) == 40);

struct HashRow {
  uint64_t text_off;
  uint32_t text_len;
  uint8_t kind;  // 0 script, 1 style
  uint8_t reserved[3];
};
static_assert(sizeof(HashRow) == 16);

struct PageRow {
  uint64_t path_off;
  uint32_t path_len;
  uint32_t hash_count;
  uint64_t first_hash;  // index into the page hash rows
};
static_assert(sizeof(PageRow) == 24);

struct PhfHash {
  uint32_t g;
  uint32_t f1;
  uint32_t f2;
};

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline PhfHash phf_hash(uint64_t key, std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ULL ^ key;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  uint64_t x = mix64(h ^ key);
  uint64_t y = mix64(x + 0x9e3779b97f4a7c15ULL);
  return {static_cast<uint32_t>(x >> 32), static_cast<uint32_t>(x), static_cast<uint32_t>(y >> 32)};
}

inline uint32_t phf_slot(const PhfHash& h, const Bucket& b, uint32_t rows) {
  return (b.d2 + h.f1 * b.d1 + h.f2) % rows;
}

inline uint32_t bucket_count(uint32_t rows) { return (rows + kRowsPerBucket - 1) / kRowsPerBucket; }

}  // namespace qm::assets::format
