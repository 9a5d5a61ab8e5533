// The compiled-in manifests and the rules every manifest passes before its names are used.
#include "python_models/manifests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::python_models {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks how manifest text becomes a Manifest and which names, commits and digests are let through
// on the way. Small helpers splice JSON together from raw pieces, and read_one sends the result
// through read_model_manifest with a table of one entry, so a test can break one field and look at
// the error. Errors in the text begin with "model manifest: ", while an unknown id has a message
// of its own. The last tests build records directly and check the URLs and the JSON made from
// them.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kDigest(64, 'a');

// A manifest of one file, read through a table of its own.
Result<Manifest> read_one(const std::string& text) {
  // The table lives only for this call, which is enough because the result is a Manifest and not a
  // view of the table.
  const ManifestEntry table[] = {{"m", text}};
  return read_model_manifest("m", table);
}

// file_json goes in unescaped between the brackets, so a caller can pass several entries joined by
// commas, or one that is deliberately incomplete.
std::string with_file(const std::string& file_json, const std::string& revision = kCommit) {
  return R"({"id":"m","repo":"owner/model","revision":")" + revision + R"(","files":[)" + file_json + "]}";
}

// The path is not escaped either, so JSON escapes in it are decoded by the parser. `from` is raw
// JSON: empty leaves the field out, while "null" writes an explicit null.
std::string file_json(const std::string& path, const std::string& sha = kDigest, const std::string& from = "") {
  std::string out = R"({"path":")" + path + R"(","sha256":")" + sha + R"(","bytes":3)";
  if (!from.empty()) out += R"(,"from":)" + from;
  return out + "}";
}

TEST(Manifests, EveryBuiltInModelIsAPlaceholder) {
  const std::vector<std::string> ids = {"unirig",         "triposplat",         "anigen",           "hi3d",
                                        "hunyuan3d-2.1",  "hy-nomas",           "matrix-game-4",    "wevisone-vl-2b",
                                        "unimate",        "fish-speech-s2-pro", "aitoolkit-klein-4b",
                                        "aitoolkit-klein-9b", "triposg",        "uniforge3d",       "infinisplat-v2"};
  std::vector<std::string> table;
  for (const auto& e : builtin_manifests()) table.emplace_back(e.id);
  // Compares whole lists, so an added, missing or reordered built-in manifest fails here and this
  // list has to change with it.
  EXPECT_EQ(table, ids);
  for (const auto& id : ids) {
    // Without a table argument the lookup uses the built-in manifests.
    auto manifest = read_model_manifest(id);
    ASSERT_TRUE(manifest) << id << ": " << manifest.message();
    EXPECT_EQ(manifest->id, id);
    EXPECT_TRUE(manifest->revision.empty());
    EXPECT_TRUE(manifest->files.empty());
    EXPECT_FALSE(model_available(*manifest));
  }
}

// Ids match exactly: no trimming, no case folding and no path handling. The message repeats the id
// as given, so the empty id gives a message that starts with a space.
TEST(Manifests, UnknownIdsAreNotLookedUpLoosely) {
  for (const std::string id : {"", "UNIRIG", "unirig ", "../unirig", "unirig/x"}) {
    auto manifest = read_model_manifest(id);
    ASSERT_FALSE(manifest) << id;
    EXPECT_EQ(manifest.message(), id + " is not a Python model the app knows");
  }
}

TEST(Manifests, ReadsTheRecord) {
  // Revision and files may be left out and are then empty. The extra "placeholder" text is
  // accepted but leaves no trace in the record.
  auto minimal = read_one(R"({"id":"m","repo":"owner/model","placeholder":"later"})");
  ASSERT_TRUE(minimal) << minimal.message();
  EXPECT_EQ(*minimal, (Manifest{"m", "owner/model", "", {}}));

  // The first file has an explicit null source, which reads the same as no source; the second has
  // a full one.
  auto full = read_one(with_file(file_json("src/a.py", kDigest, "null") + "," +
                                 file_json("weights/b.safetensors", kDigest,
                                           R"({"repo":"other/repo","revision":")" + kCommit + R"(","path":"x/y.safetensors"})")));
  ASSERT_TRUE(full) << full.message();
  ASSERT_EQ(full->files.size(), 2u);
  EXPECT_EQ(full->files[0].from, std::nullopt);
  EXPECT_EQ(full->files[1].from, (FileSource{"other/repo", kCommit, "x/y.safetensors"}));
  EXPECT_TRUE(model_available(*full));
}

TEST(Manifests, MalformedTextIsAManifestError) {
  struct Case {
    std::string text, want;
  };
  // The wanted texts are prefixes, as the rest of a message may carry parser detail. A negative
  // size fails while parsing, before any rule about files is applied. The empty array gets a
  // length error, so an array is read as a list of fields and not refused for its type.
  const std::vector<Case> cases = {
      {R"({"id":"m"})", "model manifest: missing field `repo`"},
      {R"({"repo":"owner/model"})", "model manifest: missing field `id`"},
      {R"({"id":"m","repo":"owner/model","repo":"owner/model"})", "model manifest: duplicate field `repo`"},
      {with_file(R"({"path":"src/a.py","bytes":3})"), "model manifest: missing field `sha256`"},
      {with_file(R"({"path":"src/a.py","sha256":")" + kDigest + R"(","bytes":-1})"), "model manifest: invalid"},
      {with_file(file_json("src/a.py", kDigest, R"({"repo":"a/b","path":"x.py"})")),
       "model manifest: missing field `revision`"},
      {"{", "model manifest: "},
      {"[]", "model manifest: invalid length 0, expected struct Manifest"},
  };
  for (const auto& c : cases) {
    auto manifest = read_one(c.text);
    ASSERT_FALSE(manifest) << c.text;
    EXPECT_THAT(manifest.message(), StartsWith(c.want)) << c.text;
  }
}

TEST(Manifests, RepositoryAndRevisionRules) {
  // A repository is two non-empty parts around a single slash. Letters, digits, dash, underscore
  // and dot are allowed, but no part may start with a dot, which also rules out "..".
  for (const std::string repo : {"owner/model", "A-b_c.d/x.Y-1"}) {
    EXPECT_TRUE(read_one(R"({"id":"m","repo":")" + repo + R"("})")) << repo;
  }
  // The last entry is two backslashes in the JSON, which the parser turns into one.
  for (const std::string repo : {"", "owner", "owner/", "/model", "a/b/c", ".owner/model", "owner/.model", "owner/../x",
                                 "own er/model", "owner/mo%2fdel", "owner/model?x", "owner\\\\model"}) {
    auto manifest = read_one(R"({"id":"m","repo":")" + repo + R"("})");
    ASSERT_FALSE(manifest) << repo;
    EXPECT_THAT(manifest.message(), StartsWith("model manifest: bad repo ")) << repo;
  }

  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  // A revision is exactly 40 lowercase hex digits. The cases break that one way at a time: upper
  // case, 39 digits, 41 digits, and 40 letters outside hex; then comes a branch name, which could
  // move to other content later.
  for (const std::string& revision : {upper, kCommit.substr(1), kCommit + "0", std::string(40, 'g'), std::string("main")}) {
    auto manifest = read_one(R"({"id":"m","repo":"owner/model","revision":")" + revision + R"("})");
    ASSERT_FALSE(manifest) << revision;
    EXPECT_EQ(manifest.message(), "model manifest: the revision must be a full commit");
  }
  // An empty revision passes the format rule, since placeholders have none, but it keeps the model
  // unavailable.
  auto empty = read_one(R"({"id":"m","repo":"owner/model","revision":""})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(model_available(*empty));
  // A good commit is not enough either: with no files listed there is nothing to download.
  auto no_files = read_one(R"({"id":"m","repo":"owner/model","revision":")" + kCommit + R"("})");
  ASSERT_TRUE(no_files);
  EXPECT_FALSE(model_available(*no_files));
}

TEST(Manifests, FilePathRule) {
  for (const std::string path : {"src/model.py", "src/LICENSE", "weights/model.safetensors", "src/pkg/sub/cfg.yaml",
                                 "src/a.yml", "src/a.json", "src/a.txt", "src/README.md", "src/k.cu", "src/t.jinja",
                                 "src/a-b_c.d.py"}) {
    // Each path is tried twice, against the rule itself and inside a whole manifest, to show that
    // the reader applies the same rule.
    EXPECT_TRUE(valid_file_path(path)) << path;
    EXPECT_TRUE(read_one(with_file(file_json(path)))) << path;
  }
  // 4 bytes for "src/", 292 letters and 3 for ".py" make 299.
  const std::string long_path = "src/" + std::string(292, 'a') + ".py";  // 299 bytes
  EXPECT_TRUE(valid_file_path(long_path));
  // Double backslashes reach the parser as JSON escapes, so these entries stand for a backslash, a
  // NUL, an accented letter and a newline inside the path. The NUL and newline entries end in an
  // accepted extension, so looking at the ending alone would let them through.
  const std::vector<std::string> bad = {
      "model.py",         "lib/model.py",   "src/.hidden.py",  "src/../x.py",   "src/./x.py",       "src//x.py",
      "src/a b.py",       "weights/m.bin",  "src/x.py/",       "/src/x.py",     "src\\\\x.py",      "src/x.pyc",
      "src/license",      "src/x.PY",       "SRC/x.py",        "src/x.py\\u0000.txt",  "src/\\u00e9.py",
      "src/x.py\\nsrc/y.py", long_path + "x",  ""};
  for (const auto& path : bad) {
    auto manifest = read_one(with_file(file_json(path)));
    ASSERT_FALSE(manifest) << path;
    EXPECT_THAT(manifest.message(), StartsWith("model manifest: bad file ")) << path;
  }
  // The digest is checked with the path.
  for (const std::string& sha : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), std::string(64, 'g')}) {
    auto manifest = read_one(with_file(file_json("src/a.py", sha)));
    ASSERT_FALSE(manifest) << sha;
    // A bad digest gives the same message as a bad path, and it names the path, not the digest.
    EXPECT_EQ(manifest.message(), "model manifest: bad file src/a.py");
  }
}

TEST(Manifests, FileSourceRule) {
  // Builds the raw JSON object that file_json puts in as `from`.
  auto source = [](const std::string& repo, const std::string& revision, const std::string& path) {
    return R"({"repo":")" + repo + R"(","revision":")" + revision + R"(","path":")" + path + R"("})";
  };
  // The folders of the source are free: deep/dir is neither src nor weights, yet it passes.
  EXPECT_TRUE(read_one(with_file(file_json("weights/w.safetensors", kDigest, source("o/r", kCommit, "deep/dir/w.safetensors")))));
  // The source's file name only has to pass under the file's own first part.
  EXPECT_TRUE(read_one(with_file(file_json("src/LICENSE", kDigest, source("o/r", kCommit, "LICENSE")))));
  struct Case {
    std::string file, from;
  };
  // The file itself is good in each case, so the error comes from its source. An empty revision
  // fails here although a model's own may be empty. w.bin fails because the file sits under
  // weights/, where that extension is not accepted. The last path is 300 letters plus 14 more
  // characters, 314 in all, which is too long.
  const std::vector<Case> cases = {
      {"weights/w.safetensors", source("o", kCommit, "w.safetensors")},
      {"weights/w.safetensors", source("o/r", "", "w.safetensors")},
      {"weights/w.safetensors", source("o/r", "main", "w.safetensors")},
      {"weights/w.safetensors", source("o/r", kCommit, "w.bin")},
      {"weights/w.safetensors", source("o/r", kCommit, "../w.safetensors")},
      {"weights/w.safetensors", source("o/r", kCommit, "a//w.safetensors")},
      {"weights/w.safetensors", source("o/r", kCommit, ".git/w.safetensors")},
      {"weights/w.safetensors", source("o/r", kCommit, "a b/w.safetensors")},
      {"weights/w.safetensors", source("o/r", kCommit, "w.safetensors?download=1")},
      {"weights/w.safetensors", source("o/r", kCommit, std::string(300, 'a') + "/w.safetensors")},
  };
  for (const auto& c : cases) {
    auto manifest = read_one(with_file(file_json(c.file, kDigest, c.from)));
    ASSERT_FALSE(manifest) << c.from;
    EXPECT_EQ(manifest.message(), "model manifest: bad source for " + c.file) << c.from;
  }
}

TEST(Manifests, FileUrls) {
  Manifest m{"m", "owner/model", kCommit, {}};
  ModelFile own{"src/pkg/a.py", kDigest, 3, std::nullopt};
  // The commit of b's differs from the manifest's, so using the wrong one of the two would show in
  // the URL.
  ModelFile other{"weights/w.safetensors", kDigest, 3, FileSource{"o/r", std::string(40, 'b'), "x/w.safetensors"}};
  // With no third argument the address is the public hub; the call after it replaces scheme, host
  // and port together.
  EXPECT_EQ(manifest_file_url(m, own), "https://huggingface.co/owner/model/resolve/" + kCommit + "/src/pkg/a.py");
  EXPECT_EQ(manifest_file_url(m, other, "https://hub.test:8443"),
            "https://hub.test:8443/o/r/resolve/" + std::string(40, 'b') + "/x/w.safetensors");
}

TEST(Manifests, InfoRecordsAreWrittenInOrder) {
  ModelInfo info{"m", true, false, {FileInfo{"src/a.py", 3, true}, FileInfo{"weights/w.safetensors", 10, false}}};
  // The comparison is on the exact text, so the order of the fields counts as well as their
  // values.
  EXPECT_EQ(rec::write(info),
            R"({"id":"m","available":true,"ready":false,"files":[{"path":"src/a.py","bytes":3,"present":true},)"
            R"({"path":"weights/w.safetensors","bytes":10,"present":false}]})");
  // An empty file list is still written, as [], and not left out.
  EXPECT_EQ(rec::write(ModelInfo{"unirig", false, false, {}}), R"({"id":"unirig","available":false,"ready":false,"files":[]})");
}

}  // namespace
}  // namespace qm::python_models
