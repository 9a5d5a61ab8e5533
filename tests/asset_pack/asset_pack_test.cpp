/*
 * Packs front-end files into one image and reads them back through the embedded store, checking
 * contents, lookup, script hashes and the refusal of bad input. Many tests share one sample file
 * list and a helper that packs it and opens a store over the resulting bytes. Because the store
 * reads those bytes in place, tests can also inspect the image's header and tables directly, or
 * damage it and watch the store's answer. The last tests run the packer program as a child
 * process, compare its image with one packed in memory, and check how folders are read.
 */
#include <brotli/decode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "assets/asset_store.h"
#include "assets/store_format.h"
#include "core/atomic_file.h"
#include "core/ids.h"
#include "pack.h"

namespace qm::asset_pack {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A view without a copy: the string must stay alive and keep its buffer while the view is used. A
// temporary works only within one full expression, as in the truncation checks.
std::span<const std::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The 16 spare bytes let a stream that expands to slightly more than expected decode in full, so
// the caller sees a difference in content. They also give an empty file a buffer of nonzero size.
std::string decompress(std::span<const std::byte> stream, size_t expected) {
  std::string out(expected + 16, '\0');
  size_t size = out.size();
  // The size goes in as the room available and comes out as the number of bytes decoded, which the
  // resize below then uses.
  EXPECT_EQ(BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

// Text that compresses like real script modules do: words from a small vocabulary.
std::string script_like(size_t size, uint32_t seed) {
  static const char* words[] = {"const ", "function ", "return ", "this.", "=> ", "{ ", "} ", "(", ")", ";\n",
                                "value", "index", "props", "state", "await ", "import ", "export "};
  std::string out;
  // The same size and seed give the same text on each run, which the tests comparing whole images
  // need. The state must not be zero, since the shifts below would then keep it at zero for good;
  // seeds 1 and 3, used here, both give nonzero values.
  uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // 17 is the number of words in the table and must change with it.
    out += words[x % 17];
    if (x % 7 == 0) out += std::to_string(x % 1000);
  }
  // The last word can overshoot the requested size, so the text is cut to exactly that length.
  out.resize(size);
  return out;
}

std::vector<InputFile> sample_front_end();

// A packed image and the store over it (the image must outlive the store).
struct Packed {
  // Copying a Packed would leave the copy's store reading the first one's image, so pass it on by
  // moving or use it in place.
  std::string image;
  assets::EmbeddedAssetStore store;
};
// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. After a failure the caller gets a default store and carries on.
Packed packed(std::vector<InputFile> files, const PackOptions& options = {}) {
  Packed out;
  auto image = pack(std::move(files), options);
  EXPECT_TRUE(image) << image.message();
  if (!image) return out;
  // The image moves to its final place before the store is opened, since the store must look at
  // the string that is returned with it.
  out.image = std::move(*image);
  auto store = assets::EmbeddedAssetStore::open(bytes_of(out.image));
  EXPECT_TRUE(store) << store.message();
  if (store) out.store = *store;
  return out;
}

// The order matters: the hash test takes the three script files by their positions 4, 5 and 6. The
// list also holds two scripts with equal content, an empty file, binary data, and pages with and
// without an inline script. The large script gives a compressed stream long enough for the damage
// test to alter 64 bytes in its middle.
std::vector<InputFile> sample_front_end() {
  return {
      {"/app/index.html",
       "<!doctype html><html><head><script>window.boot = 1;</script>"
       "<script type=\"module\" src=\"/assets/main-1a2b3c4d.js\"></script></head><body></body></html>"},
      {"/app/splashscreen.html", "<!doctype html><html><body>loading</body></html>"},
      {"/404.html", "<!doctype html><p>not found</p>"},
      {"/app/version.json", "{\"version\":\"0.38.91\"}"},
      {"/assets/main-1a2b3c4d.js", script_like(40000, 1)},
      {"/assets/same-aaaaaaaa.js", "export const same = 1;\n"},
      {"/assets/same-bbbbbbbb.js", "export const same = 1;\n"},
      {"/assets/style-12345678.css", "body { color: red; }"},
      {"/logo/tray.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x07')},
      {"/empty.txt", ""},
  };
}

// A src attribute, in any letter case, rules an element out, but data-src is another name and does
// not. A script of zero length yields nothing, while a single space counts as content. Inside a
// script only a real closing script tag ends the text, so "</div>" and "</scriptx>" belong to it.
// Input that stops early gives the content so far, or nothing if the start tag never closed.
TEST(InlineScripts, FindsTheContentOfInlineScriptElementsInDocumentOrder) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"plain", "<p><script>a()</script><script>b()</script>", {"a()", "b()"}},
      {"external scripts are skipped", "<script src=\"/x.js\"></script><script>c()</script>", {"c()"}},
      {"upper-case tags and attribute", "<SCRIPT SRC=x.js></SCRIPT><Script Type=module>d()</sCrIpT >", {"d()"}},
      {"quoted '>' in an attribute", "<script data-x=\"a>b\" nonce='n'>e()</script>", {"e()"}},
      {"attribute named like src", "<script data-src=\"x\">f()</script>", {"f()"}},
      {"empty scripts are skipped", "<script></script><script> </script>", {" "}},
      {"comments hide scripts", "<!-- <script>no()</script> --><script>g()</script>", {"g()"}},
      {"not a script tag", "<scripts>no()</scripts><scriptx>no()</scriptx>", {}},
      {"raw text ends only at a closing script tag",
       "<script>if (a < b) x = '</div>'; y = '</scriptx>';</script>",
       {"if (a < b) x = '</div>'; y = '</scriptx>';"}},
      {"exact bytes kept", "<script>\n  let a = 1;\r\n</script>", {"\n  let a = 1;\r\n"}},
      {"unterminated element runs to the end", "<script>h()", {"h()"}},
      {"unterminated start tag", "<script src=", {}},
  };
  for (const auto& c : cases) {
    auto found = inline_scripts(c.html);
    std::vector<std::string> got(found.begin(), found.end());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(HashSource, IsTheBase64Sha256WrappedAsASource) {
  // Empty content is hashed like any other, not refused.
  EXPECT_EQ(hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(hash_source("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  // 32 hash bytes take 44 base64 characters; with "sha256-" (7) and the two quotes that makes 53.
  EXPECT_EQ(hash_source("alert(1)").size(), 53u);
}

TEST(PerfectHash, GivesEveryKeyASlotOfItsOwn) {
  // The sizes sit around the step of five keys per bucket: 5 keys need one bucket, 6 need two, and
  // 1247 need 250. With no keys there are no buckets, and the inner loop never runs, so nothing is
  // divided by zero.
  for (size_t n : {0u, 1u, 3u, 5u, 6u, 1247u, 6000u}) {
    std::vector<std::string> names;
    // The multiplied index keeps the names distinct; equal keys could never get separate slots.
    for (size_t i = 0; i < n; ++i) names.push_back("/assets/module-" + std::to_string(i * 7919) + ".js");
    // The views are taken only once the list is complete, because a growing vector would move the
    // strings they point to.
    std::vector<std::string_view> keys(names.begin(), names.end());
    auto map = perfect_hash(keys);
    ASSERT_TRUE(map) << map.message();
    EXPECT_EQ(map->buckets.size(), (n + 4) / 5) << n;
    std::set<uint32_t> slots;
    for (size_t i = 0; i < n; ++i) {
      // The lookup's own arithmetic lands every key on the slot the builder gave it.
      auto h = assets::format::phf_hash(map->key, keys[i]);
      // One part of the hash picks the bucket, and the bucket's values then turn the hash into a
      // slot among n.
      auto slot = assets::format::phf_slot(h, map->buckets[h.g % map->buckets.size()], static_cast<uint32_t>(n));
      EXPECT_EQ(slot, map->slots[i]);
      slots.insert(slot);
    }
    // A set drops repeats, so n entries mean that no two keys share a slot.
    EXPECT_EQ(slots.size(), n);
  }
}

TEST(Pack, RoundTripsEveryFileThroughTheStore) {
  auto files = sample_front_end();
  // The list is passed as a copy, leaving the original contents here to compare with.
  auto p = packed(files);
  const auto& store = p.store;
  EXPECT_EQ(store.size(), files.size());
  for (const auto& file : files) {
    auto loaded = store.load_asset(file.path);
    ASSERT_TRUE(loaded) << file.path;
    EXPECT_EQ(*loaded, file.bytes) << file.path;
  }

  // Every stored stream is one Brotli stream of its own file.
  auto entries = store.stored_entries();
  ASSERT_EQ(entries.size(), files.size());
  for (const auto& entry : entries) {
    // Stored entries may come in another order than the input, so each is matched by path.
    // Decoding it with the Brotli library checks the stream without relying on the store's own
    // loading.
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.path == entry.path; });
    ASSERT_NE(it, files.end()) << entry.path;
    EXPECT_EQ(decompress(entry.bytes, it->bytes.size()), it->bytes) << entry.path;
  }
}

TEST(Pack, CompressesWithAWindowOf22Bits) {
  auto p = packed({{"/assets/big.js", script_like(200000, 3)}});
  const auto& store = p.store;
  auto entries = store.stored_entries();
  ASSERT_EQ(entries.size(), 1u);
  // The stream header: a set first bit and three bits n give a window of 2^(17 + n) - 16 bytes.
  auto first = std::to_integer<unsigned>(entries[0].bytes[0]);
  EXPECT_EQ(first & 1u, 1u);
  // For 22 bits n must be 5, so the low four bits of the first byte read 1011.
  EXPECT_EQ(17 + ((first >> 1) & 7u), 22u);
  // A loose bound of 66666 bytes, enough to show that the text really was compressed.
  EXPECT_LT(entries[0].bytes.size(), 200000u / 3);
}

// Each probe is a near miss of a real path. None may be helped along: no index page for a folder,
// no added or dropped slash, no folding of letter case.
TEST(Pack, LookupIsExactAndCaseSensitive) {
  auto p = packed(sample_front_end());
  const auto& store = p.store;
  for (const char* path : {"/app/", "/app", "app/index.html", "/App/index.html", "/app/index.HTML",
                           "/app/index.html/", "//app/index.html", "", "/"}) {
    EXPECT_FALSE(store.load_asset(path)) << path;
  }
}

// The hash gives a slot for any string, including paths that were never packed. Only comparing the
// stored path with the requested one tells them apart, so this test finds a foreign path that
// collides and expects it to be refused.
TEST(Pack, APathThatLandsOnAnotherFilesSlotIsNotFound) {
  auto files = sample_front_end();
  auto p = packed(files);
  const auto& store = p.store;
  assets::format::Header header;
  // Copied out rather than cast, because the string's bytes need not be aligned for the header
  // type.
  std::memcpy(&header, p.image.data(), sizeof header);
  // Repeats the lookup's steps on the raw image: hash with the stored key, read the bucket chosen
  // by the remainder, and compute the slot from it.
  auto slot_of = [&](std::string_view path) {
    auto h = assets::format::phf_hash(header.asset_key, path);
    assets::format::Bucket b;
    std::memcpy(&b, p.image.data() + header.asset_buckets_off + (h.g % header.asset_bucket_count) * sizeof b, sizeof b);
    return assets::format::phf_slot(h, b, header.asset_count);
  };
  // With ten slots, one of the first few hundred foreign names shares the slot of "/404.html".
  const auto target = slot_of("/404.html");
  std::string stranger;
  // About one name in ten should match, so the limit is far beyond what is needed and only keeps a
  // broken hash from looping forever.
  for (int i = 0; i < 10000 && stranger.empty(); ++i) {
    auto name = "/stranger-" + std::to_string(i) + ".html";
    if (slot_of(name) == target) stranger = name;
  }
  ASSERT_FALSE(stranger.empty());
  EXPECT_FALSE(store.load_asset(stranger));
  EXPECT_TRUE(store.load_asset("/404.html"));
}

TEST(Pack, HashesEveryScriptFileSortedAndEachPagesInlineScripts) {
  auto files = sample_front_end();
  auto p = packed(files);
  const auto& store = p.store;

  // The expected list is built from the script files in the sample and sorted by hash text, not by
  // path.
  std::vector<std::string> expected_global = {hash_source(files[4].bytes), hash_source(files[5].bytes),
                                              hash_source(files[6].bytes)};
  std::sort(expected_global.begin(), expected_global.end());
  auto texts = [](const std::vector<assets::ScriptHash>& hashes) {
    std::vector<std::string> out;
    for (const auto& h : hashes) {
      EXPECT_EQ(h.kind, assets::HashKind::script);
      out.emplace_back(h.text);
    }
    return out;
  };

  // This page has no inline script, so it gets just the list for all script files, in which both
  // equal hashes are kept.
  auto splash = texts(store.page_hashes("/app/splashscreen.html"));
  EXPECT_EQ(splash, expected_global);
  // Identical script files give the same text twice, next to each other.
  EXPECT_EQ(std::adjacent_find(splash.begin(), splash.end()) - splash.begin(),
            std::find(splash.begin(), splash.end(), hash_source("export const same = 1;\n")) - splash.begin());

  auto index = texts(store.page_hashes("/app/index.html"));
  auto expected_index = expected_global;
  // Added after sorting: a page's own hashes follow the shared ones and are not sorted in among
  // them. The page's external script element adds nothing here, as its file is already in the
  // shared list.
  expected_index.push_back(hash_source("window.boot = 1;"));
  EXPECT_EQ(index, expected_index);

  EXPECT_EQ(texts(store.page_hashes("/404.html")), expected_global);
  // A path that is not a packed page still gets the shared hashes instead of an empty list.
  EXPECT_EQ(texts(store.page_hashes("/not-a-page.html")), expected_global);
}

// Neither the order of the input nor the number of jobs may show in the image. The quality is the
// same in both calls, since it may change the compressed bytes.
TEST(Pack, SameFilesGiveTheSameBytes) {
  auto files = sample_front_end();
  auto first = pack(files, {.quality = 9, .jobs = 1});
  std::reverse(files.begin(), files.end());
  auto second = pack(files, {.quality = 9, .jobs = 8});
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
}

// An image without files still opens, and a lookup in its empty tables must answer not found.
TEST(Pack, EmptyFrontEndGivesAnEmptyStore) {
  auto p = packed({});
  const auto& store = p.store;
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(store.load_asset("/app/index.html"));
  EXPECT_THAT(store.stored_entries(), IsEmpty());
  EXPECT_THAT(store.page_hashes("/app/index.html"), IsEmpty());
}

TEST(Pack, RefusesBadInput) {
  struct Case {
    std::vector<InputFile> files;
    PackOptions options;
    std::string message;
  };
  // Each case has one fault, so the message is unambiguous. A path must start with a slash and
  // must not end with one, which also rules out "/" alone; 12 is the first quality above the
  // range.
  const Case cases[] = {
      {{{"/a.js", "1"}, {"/a.js", "2"}}, {}, "duplicate asset path: /a.js"},
      {{{"a.js", "1"}}, {}, "invalid asset path: a.js"},
      {{{"/app/", "1"}}, {}, "invalid asset path: /app/"},
      {{{"/", "1"}}, {}, "invalid asset path: /"},
      {{{"/a.js", "1"}}, {.quality = 12}, "brotli quality must be between 0 and 11"},
  };
  for (const auto& c : cases) {
    auto image = pack(c.files, c.options);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.message(), c.message);
  }
}

TEST(StoreImage, DamageIsRefusedOrAnsweredAsNotFound) {
  auto image = pack(sample_front_end());
  ASSERT_TRUE(image);

  EXPECT_EQ(assets::EmbeddedAssetStore::open(bytes_of(image->substr(0, 100))).message(),
            "asset store image is truncated");
  // Losing only the last byte is noticed too, so the length is checked and not just the start of
  // the image.
  EXPECT_EQ(assets::EmbeddedAssetStore::open(bytes_of(image->substr(0, image->size() - 1))).message(),
            "asset store image is truncated");
  auto bad_magic = *image;
  bad_magic[0] = 'X';
  EXPECT_EQ(assets::EmbeddedAssetStore::open(bytes_of(bad_magic)).message(), "not an asset store image");
  auto bad_table = *image;
  // An offset equal to the image's size points just past the last byte, so the table would lie
  // outside the image.
  uint64_t far = bad_table.size();
  std::memcpy(bad_table.data() + offsetof(assets::format::Header, asset_rows_off), &far, sizeof far);
  EXPECT_EQ(assets::EmbeddedAssetStore::open(bytes_of(bad_table)).message(), "asset store image is damaged");

  // A damaged stream of one file: that file is not found, the others still are.
  auto damaged = *image;
  // Opened while the image is still whole, because the store's entries tell where the stream lies.
  // The store reads the same bytes, so the changes made below reach it.
  auto store = assets::EmbeddedAssetStore::open(bytes_of(damaged));
  ASSERT_TRUE(store);
  for (const auto& entry : store->stored_entries()) {
    if (entry.path != "/assets/main-1a2b3c4d.js") continue;
    // The entry is a read-only view, so its distance from the start of the image is used to write
    // through the string that owns the bytes.
    auto at = reinterpret_cast<const char*>(entry.bytes.data()) - damaged.data();
    // XOR with a nonzero value changes each of the 64 bytes, whatever it held before.
    for (size_t i = 0; i < 64; ++i) damaged[at + entry.bytes.size() / 2 + i] ^= 0x5a;
  }
  EXPECT_FALSE(store->load_asset("/assets/main-1a2b3c4d.js"));
  EXPECT_TRUE(store->load_asset("/app/index.html"));
}

// The command-line tool.

struct TempDir {
  // The random part of the name keeps test runs at the same time out of each other's folders.
  fs::path path = fs::temp_directory_path() / ("qm-asset-pack-" + uuid_v4());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// Returns the tool's exit code, or -1 if it did not exit normally. A tool that cannot be started
// gives 127, so it is not mistaken for the 1 or 2 that the tests expect from the tool itself.
int run_packer(const std::vector<std::string>& args) {
  std::string tool = std::string(QM_BINARY_DIR) + "/tools/asset_pack/qm_asset_pack";
  pid_t pid = fork();
  if (pid == 0) {
    // The first argument is the program's own path and the list must end with a null pointer. The
    // pointers refer to strings that stay alive until execv replaces the process.
    std::vector<char*> argv{tool.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    // Error output is dropped, so the runs that are meant to fail do not clutter the test log.
    dup2(null, 2);
    execv(tool.c_str(), argv.data());
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_tree(const fs::path& root, const std::vector<InputFile>& files) {
  // The root and path are joined as strings because the paths start with a slash, and the path
  // operator would then discard the root. Missing parent folders are left to write_file_atomic. A
  // failed ASSERT leaves only this function, not the test that called it.
  for (const auto& f : files) ASSERT_TRUE(write_file_atomic(root.string() + f.path, f.bytes));
}

TEST(PackerTool, PacksAFolderTheSameWayTwiceAndListsWhatItRead) {
  TempDir tmp;
  auto files = sample_front_end();
  // The space in the folder name is there to exercise the escaping in the dependency file.
  write_tree(tmp.path / "front end", files);
  auto image = (tmp.path / "out.qmassets").string();
  auto depfile = (tmp.path / "out.d").string();
  ASSERT_EQ(run_packer({"--input", (tmp.path / "front end").string(), "--output", image, "--depfile", depfile}), 0);
  auto first = read_file(image);
  ASSERT_TRUE(first);
  // The second run uses a single job and writes no dependency file, so the one read below comes
  // from the first run.
  ASSERT_EQ(run_packer({"--input", (tmp.path / "front end").string(), "--output", image, "--jobs", "1"}), 0);
  auto second = read_file(image);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  // The folder packs exactly like the same files given in memory.
  auto direct = pack(files);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*first, *direct);

  auto deps = read_file(depfile);
  ASSERT_TRUE(deps);
  // Dependency files separate names by spaces, so a space inside a name is written with a
  // backslash before it.
  auto escaped = [](std::string s) {
    std::string out;
    for (char c : s) out += c == ' ' ? std::string("\\ ") : std::string(1, c);
    return out;
  };
  EXPECT_TRUE(deps->starts_with(escaped(image) + ":"));
  // Folders are listed as well as files, since a new file changes its folder but none of the files
  // already listed. The trailing space makes sure the match is the folder itself and not the start
  // of a file's path inside it.
  EXPECT_THAT(*deps, ::testing::HasSubstr(escaped((tmp.path / "front end" / "assets").string()) + " "));
  EXPECT_THAT(*deps, ::testing::HasSubstr(escaped((tmp.path / "front end").string()) + "/app/index.html"));
}

TEST(PackerTool, FailsOnAMissingFolderAndOnBadArguments) {
  TempDir tmp;
  auto image = (tmp.path / "out.qmassets").string();
  // A run that fails on its input gives 1 and leaves no image behind, while wrong arguments give
  // 2. The calls below name an existing folder, so only the arguments can be at fault.
  EXPECT_EQ(run_packer({"--input", (tmp.path / "missing").string(), "--output", image}), 1);
  EXPECT_FALSE(fs::exists(image));
  EXPECT_EQ(run_packer({"--input", tmp.path.string()}), 2);
  EXPECT_EQ(run_packer({"--input", tmp.path.string(), "--output", image, "--quality", "high"}), 2);
  EXPECT_EQ(run_packer({"--input", tmp.path.string(), "--output", image, "--bogus", "1"}), 2);
}

TEST(ReadFolder, TakesEveryFileSortedWithRootedPaths) {
  TempDir tmp;
  write_tree(tmp.path, {{"/b.txt", "b"}, {"/a/z.js", "z"}, {"/a/b/c.css", "c"}, {"/A.txt", "A"}});
  fs::create_directories(tmp.path / "empty");
  auto files = read_folder(tmp.path);
  ASSERT_TRUE(files) << files.message();
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // Sorted by byte value, so "A" (65) comes before "a" (97), and the files of subfolders are
  // placed by their full path. The empty folder adds nothing.
  EXPECT_THAT(paths, ElementsAre("/A.txt", "/a/b/c.css", "/a/z.js", "/b.txt"));
  // Index 2 is "/a/z.js": the contents must have moved along with the paths when they were sorted.
  EXPECT_EQ((*files)[2].bytes, "z");
}

}  // namespace
}  // namespace qm::asset_pack
