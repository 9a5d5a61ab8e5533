/*
 * Looks up files and hash sources in a read-only store image and decompresses a file anew on each
 * request. EmbeddedAssetStore::open has to accept an image first: it checks the header and that
 * each table lies inside the image, which later lookups rely on without testing it again. Those
 * lookups build a short-lived StoreReader that copies the header and reads rows straight from the
 * image. What a row points to is checked only on use, so a damaged row costs its own entry and not
 * the whole store.
 */
#include "assets/asset_store.h"

#include <brotli/decode.h>

#include <cstring>
#include <memory>

#include "assets/block_cache.h"
#include "assets/store_format.h"

namespace qm::assets {

namespace f = format;

// Reads rows and texts out of an image whose header and table extents `open` has checked; every
// offset taken from a row is checked again before it is used.
class StoreReader {
 public:
  // Needs an image of at least sizeof(Header) bytes, since the copy is unconditional; callers
  // return early for a store without an image.
  explicit StoreReader(std::span<const std::byte> image) : image_(image) {
    std::memcpy(&header_, image_.data(), sizeof header_);
  }

  const f::Header& header() const { return header_; }

  // Copies the row out instead of casting the pointer, because the image's bytes need not be
  // aligned for Row. The index is not checked here: the caller keeps it below the table's count.
  template <typename Row>
  Row row(uint64_t table_off, uint64_t index) const {
    Row r;
    std::memcpy(&r, image_.data() + table_off + index * sizeof(Row), sizeof r);
    return r;
  }

  std::optional<std::string_view> text(uint64_t off, uint64_t len) const {
    auto bytes = span(off, len);
    if (!bytes) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  std::optional<std::span<const std::byte>> span(uint64_t off, uint64_t len) const {
    // Subtracting instead of adding keeps a huge off or len from wrapping around. In an image of
    // 100 bytes, off 90 with len 20 fails because 20 > 10, while off 100 with len 0 gives an empty
    // span.
    if (off > image_.size() || len > image_.size() - off) return std::nullopt;
    return image_.subspan(off, len);
  }

  // The row of `path` in a perfect-hash map, or nothing when the path is not there (the slot it
  // lands on holds another path, or the map is empty).
  template <typename Row>
  std::optional<Row> find(uint64_t key, uint64_t buckets_off, uint32_t bucket_count, uint64_t rows_off,
                          uint32_t rows, std::string_view path) const {
    // An empty map has no bucket to read, and the modulo below would divide by zero.
    if (rows == 0 || bucket_count == 0) return std::nullopt;
    auto h = f::phf_hash(key, path);
    auto bucket = row<f::Bucket>(buckets_off, h.g % bucket_count);
    auto r = row<Row>(rows_off, f::phf_slot(h, bucket, rows));
    auto stored_path = text(r.path_off, r.path_len);
    if (!stored_path || *stored_path != path) return std::nullopt;
    return r;
  }

  std::optional<f::AssetRow> find_asset(std::string_view path) const {
    return find<f::AssetRow>(header_.asset_key, header_.asset_buckets_off, header_.asset_bucket_count,
                             header_.asset_rows_off, header_.asset_count, path);
  }

  std::optional<f::PageRow> find_page(std::string_view path) const {
    return find<f::PageRow>(header_.page_key, header_.page_buckets_off, header_.page_bucket_count,
                            header_.page_rows_off, header_.page_count, path);
  }

  // Entries whose text lies outside the image are left out, so `out` may grow by less than count.
  // The texts are views into the image, not copies.
  void append_hashes(uint64_t table_off, uint64_t first, uint64_t count, std::vector<ScriptHash>& out) const {
    for (uint64_t i = 0; i < count; ++i) {
      auto r = row<f::HashRow>(table_off, first + i);
      auto t = text(r.text_off, r.text_len);
      if (!t) continue;
      out.push_back({r.kind == 1 ? HashKind::style : HashKind::script, *t});
    }
  }

 private:
  std::span<const std::byte> image_;
  f::Header header_;
};

namespace {

// Dividing the space left avoids the overflow that count * row_size could cause: with 96 bytes
// left and rows of 40, two fit and a count of 3 is refused. The test of off comes first, or
// image_size - off could wrap.
bool table_fits(uint64_t image_size, uint64_t off, uint64_t count, uint64_t row_size) {
  if (off > image_size || off % 8 != 0) return false;
  if (count > (image_size - off) / row_size) return false;
  return true;
}

// Files larger than this cannot be in a store; a row claiming more is damage, not a file.
constexpr uint64_t kMaxPlainSize = uint64_t{1} << 31;

// The decoder's ring buffer and tables, kept for the next request on the same thread (about one
// window's worth).
constexpr size_t kDecoderCacheBytes = size_t{6} << 20;

}  // namespace

Result<EmbeddedAssetStore> EmbeddedAssetStore::open(std::span<const std::byte> image) {
  if (image.size() < sizeof(f::Header)) return fail("asset store image is truncated");
  f::Header h;
  std::memcpy(&h, image.data(), sizeof h);
  if (std::memcmp(h.magic, f::kMagic, sizeof h.magic) != 0) return fail("not an asset store image");
  if (h.version != f::kVersion) return fail("unsupported asset store version " + std::to_string(h.version));
  if (h.header_size != f::kHeaderSize || h.image_size != image.size()) return fail("asset store image is truncated");
  const uint64_t n = image.size();
  // The bucket counts must equal what f::bucket_count gives for the entry counts, because find
  // takes the hash modulo the stored count to pick a bucket.
  bool ok = h.asset_bucket_count == f::bucket_count(h.asset_count) &&
            h.page_bucket_count == f::bucket_count(h.page_count) &&
            table_fits(n, h.asset_buckets_off, h.asset_bucket_count, sizeof(f::Bucket)) &&
            table_fits(n, h.asset_rows_off, h.asset_count, sizeof(f::AssetRow)) &&
            table_fits(n, h.script_hashes_off, h.script_hash_count, sizeof(f::HashRow)) &&
            table_fits(n, h.page_buckets_off, h.page_bucket_count, sizeof(f::Bucket)) &&
            table_fits(n, h.page_rows_off, h.page_count, sizeof(f::PageRow)) &&
            table_fits(n, h.page_hashes_off, h.page_hash_count, sizeof(f::HashRow));
  if (!ok) return fail("asset store image is damaged");
  EmbeddedAssetStore store;
  store.image_ = image;
  store.asset_count_ = h.asset_count;
  return store;
}

std::optional<std::string> EmbeddedAssetStore::load_asset(std::string_view path) const {
  if (asset_count_ == 0) return std::nullopt;
  StoreReader reader(image_);
  auto row = reader.find_asset(path);
  // The claimed size is tested before it is used to allocate the output; exactly 2^31 bytes still
  // passes.
  if (!row || row->plain_len > kMaxPlainSize) return std::nullopt;
  auto stored = reader.span(row->data_off, row->data_len);
  if (!stored) return std::nullopt;

  // Decoded into a buffer of exactly the declared size: a stream that wants more, or ends short,
  // is damaged and answered as not found.
  thread_local BlockCache cache(kDecoderCacheBytes);
  // Destroying the decoder hands its blocks back through BlockCache::release, so the cache has to
  // outlive it; as a thread_local it does, and it needs no lock.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(&BlockCache::allocate, &BlockCache::release, &cache), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out(row->plain_len, '\0');
  size_t avail_in = stored->size();
  auto* next_in = reinterpret_cast<const uint8_t*>(stored->data());
  size_t avail_out = out.size();
  auto* next_out = reinterpret_cast<uint8_t*>(out.data());
  auto result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
  // The whole input and output are given in one call, so any result but success is final. Bytes
  // left over after the end of the stream count as damage too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_out != 0 || avail_in != 0) return std::nullopt;
  return out;
}

std::vector<StoredEntry> EmbeddedAssetStore::stored_entries() const {
  std::vector<StoredEntry> out;
  if (asset_count_ == 0) return out;
  StoreReader reader(image_);
  out.reserve(asset_count_);
  for (uint64_t i = 0; i < asset_count_; ++i) {
    auto r = reader.row<f::AssetRow>(reader.header().asset_rows_off, i);
    auto path = reader.text(r.path_off, r.path_len);
    auto bytes = reader.span(r.data_off, r.data_len);
    // A damaged row is skipped, so the list can be shorter than size().
    if (path && bytes) out.push_back({*path, *bytes});
  }
  return out;
}

std::vector<ScriptHash> EmbeddedAssetStore::page_hashes(std::string_view page) const {
  std::vector<ScriptHash> out;
  // A default store has no header to read. The test is on the image and not on asset_count_, so an
  // opened store without assets still gives its hashes.
  if (image_.empty()) return out;
  StoreReader reader(image_);
  const auto& h = reader.header();
  out.reserve(h.script_hash_count + 1);
  reader.append_hashes(h.script_hashes_off, 0, h.script_hash_count, out);
  if (auto p = reader.find_page(page)) {
    // Keeps the page's run of rows inside the page hash table without adding the two numbers: with
    // 10 rows, first 8 and count 3 fail because 3 > 2, and only the script-file hashes are
    // returned.
    if (p->first_hash <= h.page_hash_count && p->hash_count <= h.page_hash_count - p->first_hash)
      reader.append_hashes(h.page_hashes_off, p->first_hash, p->hash_count, out);
  }
  return out;
}

}  // namespace qm::assets
