/*
 * Turns a folder of front-end files into one store image: a header, lookup tables, path and hash
 * texts, then one brotli stream per file. read_folder supplies the files, and pack checks their
 * paths, compresses them on several threads, hashes their scripts and builds two perfect hashes,
 * one over all paths and one over the pages. Rows are reserved as zeros first and filled in when
 * the offsets of their texts and streams are known. Streams are appended in path order, whichever
 * thread finishes first.
 */
#include "pack.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "assets/block_cache.h"
#include "core/atomic_file.h"

namespace qm::asset_pack {

namespace fs = std::filesystem;
namespace f = assets::format;

// Writer copies structs into the image as raw memory, so their numbers keep the host's byte order.
static_assert(std::endian::native == std::endian::little, "store images are written in the host's byte order");

namespace {

// Looks for the dot after the last slash, so "/a.b/c" has no extension and "/x/App.MJS" gives
// "mjs".
std::string lower_extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool is_script(std::string_view path) {
  auto ext = lower_extension(path);
  return ext == "js" || ext == "mjs";
}

bool is_page(std::string_view path) { return path.ends_with(".html"); }

Result<std::string> compress(std::string_view bytes, int quality) {
  // The encoder takes and returns its memory through this cache. Being thread_local, it serves one
  // worker from file to file and outlives the encoders that use it.
  thread_local assets::BlockCache cache(256u << 20);
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> encoder(
      BrotliEncoderCreateInstance(&assets::BlockCache::allocate, &assets::BlockCache::release, &cache), &BrotliEncoderDestroyInstance);
  if (!encoder) return fail("brotli compression failed");
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, f::kBrotliWindow);
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
  // The parameter is 32 bits wide, so larger sizes are capped rather than wrapped.
  BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                            static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX)));

  // The bound is 0 when it does not fit in size_t, and doubling 0 would never grow the buffer;
  // hence the minimum of 64. Brotli guarantees the bound from quality 2 up, so the loop can still
  // enlarge the buffer.
  std::string out(std::max<size_t>(BrotliEncoderMaxCompressedSize(bytes.size()), 64), '\0');
  size_t avail_in = bytes.size();
  auto* next_in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t avail_out = out.size();
  auto* next_out = reinterpret_cast<uint8_t*>(out.data());
  while (!BrotliEncoderIsFinished(encoder.get())) {
    // Resizing may move the buffer, so next_out is worked out again from its new start. A full 64
    // bytes become 128, with 64 used and 64 available.
    if (avail_out == 0) {
      size_t used = out.size();
      out.resize(out.size() * 2);
      avail_out = out.size() - used;
      next_out = reinterpret_cast<uint8_t*>(out.data()) + used;
    }
    // All the input is offered with FINISH from the first call; later calls drain output that did
    // not fit.
    if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr))
      return fail("brotli compression failed");
  }
  // Cuts off the part of the buffer that was not written.
  out.resize(out.size() - avail_out);
  return out;
}

// word must be in lower case, since just the text is lowered. Capping at by the text size keeps
// the subtraction from wrapping when at lies past the end.
bool starts_with_ci(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - std::min(at, text.size()) < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Tells "<script>" from a longer name such as "<scripts>". The end of the text also counts as the
// end of a name.
bool ends_tag_name(std::string_view text, size_t at) {
  return at >= text.size() || is_space(text[at]) || text[at] == '/' || text[at] == '>';
}

// Where the script element's raw text ends: the next "</script" that ends a tag name.
size_t script_end(std::string_view html, size_t from) {
  // "</script" is 8 characters, so at + 8 is the first one after the name. "</scripts>" is passed
  // over.
  for (size_t at = from; (at = html.find("</", at)) != std::string_view::npos; at += 2)
    if (starts_with_ci(html, at + 2, "script") && ends_tag_name(html, at + 8)) return at;
  return std::string_view::npos;
}

// Builds the image in memory. An offset is the image size just before something is appended, and
// stays valid because nothing is inserted earlier.
struct Writer {
  std::string image;

  template <typename T>
  void put(const T& value) {
    image.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void align8() { image.resize((image.size() + 7) / 8 * 8, '\0'); }
  uint64_t append_bytes(std::string_view bytes) {
    uint64_t at = image.size();
    image.append(bytes);
    return at;
  }
  template <typename T>
  void patch(uint64_t at, const T& value) {
    // Overwrites bytes that must already be there, as the image does not grow here. memcpy also
    // works where the offset is not aligned for the type.
    std::memcpy(image.data() + at, &value, sizeof value);
  }
};

}  // namespace

Result<std::vector<InputFile>> read_folder(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail("front-end folder not found: " + root.string());
  std::vector<InputFile> files;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
    // Folders and special files are left out, so an empty folder leaves no trace in the result.
    if (!it->is_regular_file(ec)) continue;
    auto rel = fs::relative(it->path(), root, ec);
    if (ec) return fail("cannot read " + it->path().string() + ": " + ec.message());
    QM_TRY(auto bytes, read_file(it->path()));
    // Paths get forward slashes and a leading one, as in "/assets/app.js"; pack refuses paths
    // without it.
    files.push_back({"/" + rel.generic_string(), std::move(bytes)});
  }
  // The order of a directory walk is unspecified, so sorting makes the result repeatable.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// Returns the root as well as the folders below it. If the walk fails, the folders found so far
// are returned without an error.
std::vector<fs::path> folders_of(const fs::path& root) {
  std::vector<fs::path> out{root};
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // 32 digest bytes give 4 * 11 = 44 base64 characters, plus one byte for the NUL that
  // EVP_EncodeBlock writes.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  // The single quotes belong to the result: this is how a hash is written as a
  // Content-Security-Policy source.
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// The results are views into html, which must outlive them, and hold the exact bytes between the
// tags. In "<script>a()</script>" j becomes 8 and end 11, which gives "a()", and the scan goes on
// at 19.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < html.size()) {
    // Scripts inside a comment do not run, so the comment is skipped whole. One that is not closed
    // ends the scan.
    if (html.compare(i, 4, "<!--") == 0) {
      auto end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (html[i] != '<' || !starts_with_ci(html, i + 1, "script") || !ends_tag_name(html, i + 7)) {
      ++i;
      continue;
    }
    // The start tag's attributes: only whether one of them is "src" matters.
    size_t j = i + 7;
    bool has_src = false;
    bool closed = false;
    while (j < html.size()) {
      while (j < html.size() && (is_space(html[j]) || html[j] == '/')) ++j;
      if (j >= html.size()) break;
      if (html[j] == '>') {
        ++j;
        closed = true;
        break;
      }
      size_t name_start = j;
      while (j < html.size() && !is_space(html[j]) && html[j] != '/' && html[j] != '>' && html[j] != '=') ++j;
      // The name must be exactly three characters long, so "data-src" is not taken for "src".
      if (j - name_start == 3 && starts_with_ci(html, name_start, "src")) has_src = true;
      while (j < html.size() && is_space(html[j])) ++j;
      if (j < html.size() && html[j] == '=') {
        ++j;
        while (j < html.size() && is_space(html[j])) ++j;
        if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
          // Jumps past the closing quote, so a ">" inside a quoted value does not end the tag.
          // Without a closing quote j goes to the end and the tag counts as unfinished.
          auto close = html.find(html[j], j + 1);
          j = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          while (j < html.size() && !is_space(html[j]) && html[j] != '>') ++j;
        }
      }
    }
    if (!closed) break;
    auto end = script_end(html, j);
    // A script without an end tag runs to the end of the page.
    auto content = html.substr(j, (end == std::string_view::npos ? html.size() : end) - j);
    // A script with src loads its code from elsewhere, so its own text needs no hash.
    if (!has_src && !content.empty()) out.push_back(content);
    if (end == std::string_view::npos) break;
    i = end + 8;
  }
  return out;
}

// Gives n keys the slots 0 to n - 1, one each. Keys fall into buckets, and for each bucket a pair
// {d1, d2} is searched that sends its keys to free slots. Keys must be distinct: equal ones land
// on the same slot whatever the pair, so no attempt could succeed. pack rules out duplicates
// first.
Result<PerfectHash> perfect_hash(const std::vector<std::string_view>& keys) {
  PerfectHash out;
  const auto n = static_cast<uint32_t>(keys.size());
  // Happens for the page map when the folder holds no pages; the tables then stay empty.
  if (n == 0) return out;
  const uint32_t nb = f::bucket_count(n);

  std::vector<f::PhfHash> hashes(n);
  std::vector<std::vector<uint32_t>> members(nb);
  std::vector<uint32_t> order(nb);
  // The key index in each slot, or -1 while it is free; 64-bit so that -1 cannot clash with a
  // 32-bit index.
  std::vector<int64_t> owner(n);
  // The last trial that touched each slot. A new trial raises generation instead of clearing the
  // array.
  std::vector<uint64_t> tried(n);
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A fixed sequence of keys, so the same paths always give the same map.
    const uint64_t key = f::mix64(0x51'4d'41'53'53'45'54'53ULL + static_cast<uint64_t>(attempt));
    for (auto& m : members) m.clear();
    for (uint32_t i = 0; i < n; ++i) {
      hashes[i] = f::phf_hash(key, keys[i]);
      members[hashes[i].g % nb].push_back(i);
    }
    for (uint32_t b = 0; b < nb; ++b) order[b] = b;
    // Big buckets go first, while many slots are still free. The stable sort keeps equal sizes in
    // index order, so the outcome is repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return members[a].size() > members[b].size(); });
    std::fill(owner.begin(), owner.end(), -1);
    std::fill(tried.begin(), tried.end(), 0);
    out.buckets.assign(nb, {0, 0});
    out.slots.assign(n, 0);
    uint64_t generation = 0;
    bool ok = true;
    for (uint32_t b : order) {
      const auto& bucket = members[b];
      // Sizes descend, so the remaining buckets are empty too and keep the pair {0, 0}.
      if (bucket.empty()) break;
      bool placed = false;
      for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          ++generation;
          bool fits = true;
          for (uint32_t k : bucket) {
            uint32_t slot = f::phf_slot(hashes[k], {d1, d2}, n);
            // The slot belongs to an earlier bucket, or to another key of this one. If two keys
            // both reach slot 2 in trial 7, the first sets tried[2] to 7 and the second finds it
            // there.
            if (owner[slot] >= 0 || tried[slot] == generation) {
              fits = false;
              break;
            }
            tried[slot] = generation;
          }
          if (!fits) continue;
          // Slots are claimed only after the whole bucket fits, so a failed trial leaves owner and
          // the slots unchanged.
          for (uint32_t k : bucket) {
            uint32_t slot = f::phf_slot(hashes[k], {d1, d2}, n);
            owner[slot] = k;
            out.slots[k] = slot;
          }
          out.buckets[b] = {d1, d2};
          placed = true;
        }
      }
      // No pair worked for this bucket, so everything is placed afresh under the next attempt's
      // key.
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.key = key;
      return out;
    }
  }
  return fail("no perfect hash found for " + std::to_string(n) + " paths");
}

Result<std::string> pack(std::vector<InputFile> files, const PackOptions& options) {
  if (options.quality < BROTLI_MIN_QUALITY || options.quality > BROTLI_MAX_QUALITY)
    return fail("brotli quality must be between 0 and 11");
  if (files.size() > UINT32_MAX / 2) return fail("too many files");
  // Sorted here as well, because the duplicate check compares neighbours and callers may pass any
  // order.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& p = files[i].path;
    // Refuses "/" itself, paths without a leading slash and ones that end like a folder, such as
    // "/a/".
    if (p.size() < 2 || p.front() != '/' || p.back() == '/') return fail("invalid asset path: " + p);
    if (p.size() > UINT32_MAX) return fail("asset path too long");
    if (i > 0 && files[i - 1].path == p) return fail("duplicate asset path: " + p);
  }

  // Compression, one file at a time on each worker; each stream depends only on its own file.
  std::vector<std::string> streams(files.size());
  // One entry per file, so workers write to separate elements without a lock. An empty text means
  // success, so a failure must carry a message.
  std::vector<std::string> errors(files.size());
  {
    // hardware_concurrency may return 0 when the count is unknown, hence the minimum of 1.
    unsigned jobs = options.jobs ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
    // With 3 files and 16 cores, 3 threads are enough; an empty list still leaves 1.
    jobs = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(files.size(), 1)));
    std::atomic<size_t> next{0};
    auto work = [&] {
      // fetch_add gives each index to one worker, so no file is compressed twice.
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        auto c = compress(files[i].bytes, options.quality);
        if (c) streams[i] = std::move(*c);
        else errors[i] = c.message();
      }
    };
    std::vector<std::thread> workers;
    // Starts at 1 because the calling thread does a share of the work itself.
    for (unsigned t = 1; t < jobs; ++t) workers.emplace_back(work);
    work();
    for (auto& w : workers) w.join();
  }
  // Read after the joins and in path order, so the same failure is reported however the threads
  // were timed.
  for (size_t i = 0; i < files.size(); ++i)
    if (!errors[i].empty()) return fail(files[i].path + ": " + errors[i]);

  std::vector<std::string> script_hashes;
  struct Page {
    size_t file;
    std::vector<std::string> hashes;
  };
  std::vector<Page> pages;
  for (size_t i = 0; i < files.size(); ++i) {
    if (is_script(files[i].path)) script_hashes.push_back(hash_source(files[i].bytes));
    if (is_page(files[i].path)) {
      Page page{i, {}};
      for (auto script : inline_scripts(files[i].bytes)) page.hashes.push_back(hash_source(script));
      pages.push_back(std::move(page));
    }
  }
  // File hashes are sorted as texts; those of a page keep the order of its scripts.
  std::sort(script_hashes.begin(), script_hashes.end());

  // The keys are views into files, whose paths must stay unchanged until both maps are built.
  std::vector<std::string_view> asset_keys, page_keys;
  for (const auto& file : files) asset_keys.push_back(file.path);
  for (const auto& page : pages) page_keys.push_back(files[page.file].path);
  QM_TRY(auto asset_map, perfect_hash(asset_keys));
  QM_TRY(auto page_map, perfect_hash(page_keys));

  size_t page_hash_count = 0;
  for (const auto& page : pages) page_hash_count += page.hashes.size();

  // Tables first, then texts, then streams; offsets are patched in once known.
  Writer w;
  f::Header header{};
  std::memcpy(header.magic, f::kMagic, sizeof header.magic);
  header.version = f::kVersion;
  header.header_size = f::kHeaderSize;
  header.asset_key = asset_map.key;
  header.asset_count = static_cast<uint32_t>(files.size());
  header.asset_bucket_count = static_cast<uint32_t>(asset_map.buckets.size());
  header.script_hash_count = static_cast<uint32_t>(script_hashes.size());
  header.page_count = static_cast<uint32_t>(pages.size());
  header.page_key = page_map.key;
  header.page_bucket_count = static_cast<uint32_t>(page_map.buckets.size());
  header.page_hash_count = static_cast<uint32_t>(page_hash_count);
  // Holds the header's place; the offsets are still zero and the final copy is patched over it at
  // the end.
  w.put(header);

  header.asset_buckets_off = w.image.size();
  for (const auto& b : asset_map.buckets) w.put(b);
  header.asset_rows_off = w.image.size();
  // Zeroed space for the rows, whose offsets are not known yet.
  w.image.resize(w.image.size() + files.size() * sizeof(f::AssetRow), '\0');
  header.script_hashes_off = w.image.size();
  w.image.resize(w.image.size() + script_hashes.size() * sizeof(f::HashRow), '\0');
  header.page_buckets_off = w.image.size();
  for (const auto& b : page_map.buckets) w.put(b);
  header.page_rows_off = w.image.size();
  w.image.resize(w.image.size() + pages.size() * sizeof(f::PageRow), '\0');
  header.page_hashes_off = w.image.size();
  w.image.resize(w.image.size() + page_hash_count * sizeof(f::HashRow), '\0');

  // Each path is stored once; its asset row and, for a page, its page row point to the same text.
  std::vector<uint64_t> path_offsets(files.size());
  for (size_t i = 0; i < files.size(); ++i) path_offsets[i] = w.append_bytes(files[i].path);
  // Appends the text at the end of the image and fills the row reserved for it.
  auto put_hash = [&](uint64_t row_at, std::string_view text) {
    f::HashRow row{};
    row.text_off = w.append_bytes(text);
    row.text_len = static_cast<uint32_t>(text.size());
    row.kind = 0;
    w.patch(row_at, row);
  };
  for (size_t i = 0; i < script_hashes.size(); ++i)
    put_hash(header.script_hashes_off + i * sizeof(f::HashRow), script_hashes[i]);
  // Runs on across the pages: with 2, 0 and 3 hashes their first_hash values are 0, 2 and 2.
  uint64_t next_page_hash = 0;
  for (size_t p = 0; p < pages.size(); ++p) {
    f::PageRow row{};
    row.path_off = path_offsets[pages[p].file];
    row.path_len = static_cast<uint32_t>(files[pages[p].file].path.size());
    row.hash_count = static_cast<uint32_t>(pages[p].hashes.size());
    row.first_hash = next_page_hash;
    for (const auto& h : pages[p].hashes)
      put_hash(header.page_hashes_off + (next_page_hash++) * sizeof(f::HashRow), h);
    // Rows lie in slot order and not in path order, because a lookup computes the slot from the
    // path.
    w.patch(header.page_rows_off + uint64_t{page_map.slots[p]} * sizeof(f::PageRow), row);
  }

  for (size_t i = 0; i < files.size(); ++i) {
    f::AssetRow row{};
    row.path_off = path_offsets[i];
    row.path_len = static_cast<uint32_t>(files[i].path.size());
    row.data_off = w.append_bytes(streams[i]);
    // data_len is the compressed size and plain_len the size of the original file.
    row.data_len = streams[i].size();
    row.plain_len = files[i].bytes.size();
    w.patch(header.asset_rows_off + uint64_t{asset_map.slots[i]} * sizeof(f::AssetRow), row);
  }

  header.image_size = w.image.size();
  // Comes last, once the header has its offsets and the final image size.
  w.patch(0, header);
  // The image is a member, so without the move returning it would copy the whole string.
  return std::move(w.image);
}

}  // namespace qm::asset_pack
