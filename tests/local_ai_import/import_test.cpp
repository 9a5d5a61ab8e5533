// Importing files into the model store: copy with digest and progress, cancel at every stage,
// failures of the disk and of the source folder, and the registry shared with the downloader.
// Whatever fails, nothing this import wrote remains, and never a half-copied file under a final name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "local_ai/download/sha256.h"
#include "local_ai/import/commands.h"
#include "local_ai_custom_files/fixture.h"
#include "local_ai_import/pattern_bytes.h"

namespace qm::local_ai::model_import {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs imports from a throwaway source folder into a throwaway store, then compares the returned
// records, the events sent and what is on disk. The fixture holds the state an import shares with
// its surroundings: the remembered path, the registry, the events and the copy options. A test
// adjusts these first; run() then remembers the request's source, without which the import is
// refused, and imports it. Faults come in through the options, where after_chunk acts between
// chunks and copy takes the place of the call that moves bytes. Some tests call the planning and
// copying steps directly, to change something between them.
std::string sha256_of(const std::string& bytes) {
  download::Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    // With links resolved, src_ has a single spelling, and a test can compare an error message
    // that names a path under it as plain text.
    base_ = fs::canonical(dir_.path());
    src_ = base_ / "src";
    fs::create_directories(src_);
    options_.buffer_bytes = 64 * 1024;  // several chunks per test file
  }

  fs::path put(const std::string& name, const std::string& bytes) {
    test::write_file(src_ / name, bytes);
    return src_ / name;
  }
  fs::path store() const { return home_->store(); }

  // The default id is the one that the expected paths and the key "import:custom-m" spell out, so
  // changing it here breaks those checks.
  ImportRequest request(ModelRuntime runtime, std::vector<ImportFile> files, std::string id = "custom-m") {
    ImportRequest r;
    r.runtime = runtime;
    r.id = std::move(id);
    r.source = src_.string();
    r.files = std::move(files);
    return r;
  }
  // Three files of 200 KiB, 300 KiB and 100 KiB.
  ImportRequest three_files() {
    put("a.bin", test::pattern_bytes(200 * 1024, 'a'));
    put("b.bin", test::pattern_bytes(300 * 1024, 'b'));
    put("c.json", test::pattern_bytes(100 * 1024, 'c'));
    // Written long ago, so that a rewrite during the copy shows in the time stamp.
    for (const char* name : {"a.bin", "b.bin", "c.json"})
      fs::last_write_time(src_ / name, fs::file_time_type::clock::now() - 1h);
    // Each entry is the name in the source, the name in the store and the expected digest. Without
    // an expected digest nothing is compared, but the copy still returns the digest it computed.
    return request(ModelRuntime::media, {{"a.bin", "a.bin", std::nullopt},
                                         {"b.bin", "b.bin", std::nullopt},
                                         {"c.json", "c.json", std::nullopt}});
  }
  // The source has to be remembered before the import, or it is refused. EXPECT and not ASSERT,
  // because ASSERT needs a function that returns void.
  Result<std::vector<ImportedFile>> run(const ImportRequest& r) {
    EXPECT_TRUE(picked_.remember(r.source));
    return local_ai_import_model(paths_, registry_, picked_, r, events_.channel(), options_);
  }
  // What the store holds besides empty runtime folders.
  std::vector<std::string> stored() {
    // Paths are relative to the store, and a folder with content is listed beside its files. An
    // empty model folder left behind is itself skipped, but it makes its parent non-empty, so
    // "media" would still appear and an expectation of nothing would fail.
    std::vector<std::string> out;
    for (const auto& p : test::tree(store()))
      if (!fs::is_directory(store() / p) || !fs::is_empty(store() / p)) out.push_back(p);
    return out;
  }

  // Declared before home_, whose initialiser uses its path. Members are destroyed in reverse
  // order, so the directory also outlives the home inside it.
  test::TempDir dir_{"qm-import"};
  fs::path base_;
  fs::path src_;
  // Held by pointer so that a test can replace it and move the store elsewhere, as the full disk
  // test does.
  std::unique_ptr<test::DataHome> home_ = std::make_unique<test::DataHome>(fs::path(dir_.path()) / "data");
  PickedImportPath picked_;
  download::DownloadRegistry registry_{"download registry"};
  test::DlEvents events_;
  CopyOptions options_;
  shell::PathResolver paths_;
};

TEST_F(Import, CopiesWithDigestsAndProgress) {
  auto r = three_files();
  // Upper case and blanks around it: compared as lower case.
  std::string expected = sha256_of(test::pattern_bytes(300 * 1024, 'b'));
  for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r.files[1].sha256 = " " + expected + "\n";
  // Without a minimum spacing, records are sent during the copy as well as at its end; the check
  // for at least three records below depends on that.
  options_.progress_interval = 0ms;
  auto imported = run(r);
  ASSERT_TRUE(imported) << imported.message();
  ASSERT_EQ(imported->size(), 3u);
  // Compared in written form, which also pins the field names a receiver sees; 204800 is 200 *
  // 1024.
  EXPECT_EQ(rec::write((*imported)[0]),
            R"({"file":"a.bin","sizeBytes":204800,"sha256":")" + sha256_of(test::pattern_bytes(200 * 1024, 'a')) + R"("})");
  EXPECT_EQ((*imported)[1].sha256, sha256_of(test::pattern_bytes(300 * 1024, 'b')));
  EXPECT_EQ((*imported)[2].size_bytes, 100u * 1024);
  const fs::path folder = store() / "media" / "custom-m";
  EXPECT_EQ(test::read_file(folder / "b.bin"), test::pattern_bytes(300 * 1024, 'b'));
  EXPECT_THAT(stored(), ElementsAre("media", "media/custom-m", "media/custom-m/a.bin", "media/custom-m/b.bin",
                                    "media/custom-m/c.json"));

  // Progress counts over the whole import and ends at the total; no other record is sent.
  const auto progress = events_.progress();
  ASSERT_GE(progress.size(), 3u);
  uint64_t last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p.total, 600u * 1024);
    EXPECT_GE(p.received, last);
    last = p.received;
  }
  EXPECT_EQ(progress.back().received, 600u * 1024);
  EXPECT_TRUE(events_.ends().empty());
  EXPECT_TRUE(registry_.lock().value()->empty());
}

TEST_F(Import, ProgressIsSpacedInTime) {
  auto r = three_files();
  // Far longer than the copy takes, so the records for single chunks are held back. The last one
  // is exempt from the spacing and arrives at the total, 600 * 1024 = 614400.
  options_.progress_interval = 1h;
  ASSERT_TRUE(run(r));
  // Only the final record.
  EXPECT_EQ(events_.json(), std::vector<std::string>{R"({"type":"progress","received":614400,"total":614400})"});
}

TEST_F(Import, ATextModelLandsInTheRoot) {
  put("Model.GGUF", test::pattern_bytes(1000, 't'));
  auto r = request(ModelRuntime::text, {{"Model.GGUF", "model.gguf", std::nullopt}});
  // Here the source is the picked file itself and not its folder. The name in the store comes from
  // the request's second name, so the capitals of the source are not carried over.
  r.source = (src_ / "Model.GGUF").string();
  auto imported = run(r);
  ASSERT_TRUE(imported) << imported.message();
  EXPECT_EQ(test::read_file(store() / "model.gguf"), test::pattern_bytes(1000, 't'));
}

TEST_F(Import, AFailedTextImportRemovesOnlyItsOwnFile) {
  // A text model has no folder of its own and lies beside other models in the root, so the
  // clean-up has to go by file; removing the containing folder would take this one too.
  test::write_file(store() / "kept.gguf", "other model");
  put("model.gguf", test::pattern_bytes(1000, 't'));
  // Well formed but not the digest of these bytes, so the import gets as far as copying and
  // hashing the file before it fails.
  auto r = request(ModelRuntime::text, {{"model.gguf", "model.gguf", std::string(64, '0')}});
  auto imported = run(r);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.message(), "checksum mismatch for model.gguf: expected " + std::string(64, '0') + ", got " +
                                    sha256_of(test::pattern_bytes(1000, 't')));
  EXPECT_THAT(stored(), ElementsAre("kept.gguf"));
  EXPECT_EQ(events_.ends(), std::vector<std::string>{R"({"type":"error","message":")" + imported.message() + R"("})"});
}

TEST_F(Import, ChecksumMismatchOfALaterFileRemovesTheModel) {
  auto r = three_files();
  // The last file is the wrong one, so a.bin and b.bin have already been copied and must be
  // removed along with it.
  r.files[2].sha256 = std::string(64, 'f');
  auto imported = run(r);
  ASSERT_FALSE(imported);
  EXPECT_THAT(imported.message(), StartsWith("checksum mismatch for c.json: expected ffff"));
  EXPECT_THAT(stored(), ElementsAre());
}

// Cancel at each stage: inside the first file, after its last chunk, inside the second (the first
// already in place), and after the last chunk of the last file (before its rename); through the downloader's cancel command, by the
// import's id or by one of its destination paths.
TEST_F(Import, CancelAtEachStageLeavesNothing) {
  struct Stage {
    std::string name;
    size_t file;
    uint64_t copied;  // cancel once this file has this many bytes copied
    std::string key;  // empty: "import:custom-m"
  };
  // The counts have to be ones the copy reports: with 64 KiB chunks the 200 KiB file passes 64,
  // 128, 192 and 200. A count that is not reached would let the import finish, and the test would
  // fail.
  const std::vector<Stage> stages = {
      {"inside the first file", 0, 64 * 1024, ""},
      {"at the end of the first file", 0, 200 * 1024, "c.json"},
      {"inside the second file", 1, 128 * 1024, ""},
      {"after the last chunk", 2, 100 * 1024, "a.bin"},
  };
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    fs::remove_all(src_);
    fs::create_directories(src_);
    auto r = three_files();
    // Each key of an import stops the whole of it: the second stage cancels by the path of c.json
    // while a.bin is still being copied.
    const std::string key =
        stage.key.empty() ? "import:custom-m" : (store() / "media" / "custom-m" / stage.key).string();
    std::vector<std::string> at_cancel;
    // Refers to this round's locals. It is replaced in each round before the next import starts,
    // so the previous hook, whose at_cancel is gone by then, is not called again.
    options_.after_chunk = [&](size_t index, uint64_t copied) {
      if (index == stage.file && copied == stage.copied) {
        at_cancel = stored();
        ASSERT_TRUE(download::local_ai_cancel_download(registry_, key));
      }
    };
    // Fresh events for each round, so that the check for error records sees this import alone.
    // This is why run(), which sends to events_, is not used here.
    test::DlEvents events;
    ASSERT_TRUE(picked_.remember(r.source));
    auto imported = local_ai_import_model(paths_, registry_, picked_, r, events.channel(), options_);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.message(), "cancelled");
    EXPECT_FALSE(at_cancel.empty());  // the stage was reached with this import's files on disk
    EXPECT_TRUE(events.ends().empty());  // no error record for a cancel
    EXPECT_THAT(stored(), ElementsAre());
    EXPECT_TRUE(registry_.lock().value()->empty());
  }
}

TEST_F(Import, CancelBeforeTheFirstChunk) {
  auto r = three_files();
  ASSERT_TRUE(picked_.remember(r.source));
  auto plan = plan_import(store() / "media", r);
  ASSERT_TRUE(plan);
  // The after_chunk hook would come too late for this case, so the copy is called directly with a
  // flag that is already set.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  bool reported = false;
  auto copied = copy_import_files(*plan, false, cancel, [&](uint64_t, uint64_t) { reported = true; }, options_);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.message(), "cancelled");
  EXPECT_FALSE(reported);
  EXPECT_THAT(stored(), ElementsAre());
}

// Looks into the store in mid-copy: the model is built in a hidden folder beside its final place,
// so at this point no half-filled media/custom-m can be mistaken for a model.
TEST_F(Import, CancelDuringTheSecondOfThreeFiles) {
  auto r = three_files();
  std::vector<std::string> seen;
  options_.after_chunk = [&](size_t index, uint64_t copied) {
    if (index == 1 && copied == 128 * 1024) {
      seen = stored();
      (void)download::local_ai_cancel_download(registry_, "import:custom-m");
    }
  };
  auto imported = run(r);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.message(), "cancelled");
  // The first file's final copy and the second's part file existed in the folder being built, and
  // both are gone with it.
  EXPECT_THAT(seen, ElementsAre("media", "media/.custom-m.import-part", "media/.custom-m.import-part/a.bin",
                                "media/.custom-m.import-part/b.bin.import-part"));
  EXPECT_THAT(stored(), ElementsAre());
  EXPECT_FALSE(fs::exists(store() / "media" / "custom-m"));
}

TEST_F(Import, WriteFailureLeavesNothing) {
  auto r = three_files();
  int copies = 0;
  options_.copy = [&](int out, int in, off_t offset, size_t n) -> ssize_t {
    // With 64 KiB chunks a.bin normally takes four calls, so the fifth fails at the start of
    // b.bin, when there is already a finished file to clean up.
    if (++copies == 5) {
      // The hook reports errors as a system call does, with -1 and errno. EIO ends the import,
      // while EINVAL would make it fall back to a buffer, as a later test shows.
      errno = EIO;
      return -1;
    }
    // Given an offset, sendfile reads from there and leaves the position of `in` alone, while
    // `out` is written at its current position.
    return ::sendfile(out, in, &offset, n);
  };
  auto imported = run(r);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.message(), "write failed: Input/output error");
  EXPECT_EQ(events_.ends(), std::vector<std::string>{R"({"type":"error","message":"write failed: Input/output error"})"});
  EXPECT_THAT(stored(), ElementsAre());
}

TEST_F(Import, ShortWritesAreCompleted) {
  auto r = three_files();
  options_.copy = [](int out, int in, off_t offset, size_t n) -> ssize_t {
    // A short count is no error; the rest has to be asked for from the new offset. At 1000 bytes a
    // call, the 307200 bytes of b.bin need at least 308 calls.
    return ::sendfile(out, in, &offset, std::min<size_t>(n, 1000));
  };
  auto imported = run(r);
  ASSERT_TRUE(imported) << imported.message();
  EXPECT_EQ(test::read_file(store() / "media" / "custom-m" / "b.bin"), test::pattern_bytes(300 * 1024, 'b'));
}

TEST_F(Import, FileSystemsThatCannotMoveBytesThemselvesGoThroughABuffer) {
  auto r = three_files();
  int calls = 0;
  options_.copy = [&](int, int, off_t, size_t) -> ssize_t {
    ++calls;
    errno = EINVAL;
    return -1;
  };
  auto imported = run(r);
  ASSERT_TRUE(imported) << imported.message();
  // The count covers all three files: the refusal is remembered for the whole import, not found
  // out again for b.bin and c.json.
  EXPECT_EQ(calls, 1);  // asked once, then the buffer
  EXPECT_EQ((*imported)[1].sha256, sha256_of(test::pattern_bytes(300 * 1024, 'b')));
  EXPECT_EQ(test::read_file(store() / "media" / "custom-m" / "b.bin"), test::pattern_bytes(300 * 1024, 'b'));
}

// A full disk for real: the store on a 1 MiB tmpfs (needs the right to mount).
TEST_F(Import, FullDisk) {
  const fs::path small = base_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
    GTEST_SKIP() << "mounting a small tmpfs is not permitted here: " << std::strerror(errno);
  // Runs however the test body is left. home_ still exists then, with its store on the mount, and
  // MNT_DETACH takes the mount out of the tree even if something on it is in use. It has to be
  // gone before dir_ is cleaned up.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  // Assignment alone would construct the new home first and destroy the old one after it;
  // resetting first makes the old teardown come before the new setup.
  home_.reset();
  home_ = std::make_unique<test::DataHome>(small);
  // 3 MiB into 1 MiB, so the space runs out inside the file. The source lies outside the mount and
  // takes none of its space.
  put("big.bin", test::pattern_bytes(3 << 20, 'f'));
  auto r = request(ModelRuntime::stt, {{"big.bin", "big.bin", std::nullopt}});
  auto imported = run(r);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.message(), "write failed: No space left on device");
  EXPECT_EQ(events_.ends(), std::vector<std::string>{R"({"type":"error","message":"write failed: No space left on device"})"});
  EXPECT_THAT(stored(), ElementsAre());
  EXPECT_FALSE(fs::exists(store() / "stt" / "custom-m"));
}

TEST_F(Import, TheFolderChangingDuringTheCopy) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& src, const fs::path& outside)> change;  // while b.bin is copied
    std::string error;
  };
  // The b.bin cases change the file being copied, the c.json cases one whose turn is still to
  // come. The latter are only noticed if the file that is opened is compared with what was seen
  // before the copy.
  const std::vector<Case> cases = {
      {"b.bin grows",
       [](const fs::path& src, const fs::path&) {
         // The temporary stream is closed at the end of this statement, so the added bytes are in
         // the file before the copy goes on.
         std::ofstream(src / "b.bin", std::ios::app) << "more";
       },
       "b.bin changed during the import"},
      {"b.bin shrinks", [](const fs::path& src, const fs::path&) { fs::resize_file(src / "b.bin", 1000); },
       "b.bin changed during the import"},
      {"b.bin rewritten in place",
       [](const fs::path& src, const fs::path&) {
         std::fstream f(src / "b.bin", std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites the last byte, at offset 307199, so the size stays at 300 KiB and gives
         // nothing away. The time stamp does, because three_files() set it back by an hour.
         f.seekp(300 * 1024 - 1);
         f.put('!');
       },
       "b.bin changed during the import"},
      {"c.json replaced by a link out of the folder",
       [](const fs::path& src, const fs::path& outside) {
         fs::remove(src / "c.json");
         // The target has the same size and bytes as c.json, so comparing content would not reveal
         // the link.
         fs::create_symlink(outside, src / "c.json");
       },
       "c.json changed during the import"},
      {"c.json replaced by another file",
       [](const fs::path& src, const fs::path&) {
         // Same name, size and bytes, but a different file with a new time stamp, put in place by
         // one rename.
         test::write_file(src / "c.json.new", test::pattern_bytes(100 * 1024, 'c'));
         fs::rename(src / "c.json.new", src / "c.json");
       },
       "c.json changed during the import"},
      {"c.json removed",
       [](const fs::path& src, const fs::path&) { fs::remove(src / "c.json"); },
       ""},  // "open <source>: No such file or directory"
  };
  const fs::path outside = base_ / "outside.json";
  test::write_file(outside, test::pattern_bytes(100 * 1024, 'c'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src_);
    fs::create_directories(src_);
    auto r = three_files();
    bool changed = false;
    options_.after_chunk = [&](size_t index, uint64_t) {
      // The hook runs after each chunk of b.bin; the flag limits the change to the first, when 64
      // of 300 KiB are copied and both the rest of b.bin and c.json are still to come.
      if (index == 1 && !changed) {
        changed = true;
        c.change(src_, outside);
      }
    };
    test::DlEvents events;
    ASSERT_TRUE(picked_.remember(r.source));
    auto imported = local_ai_import_model(paths_, registry_, picked_, r, events.channel(), options_);
    ASSERT_FALSE(imported);
    if (c.error.empty()) {
      EXPECT_EQ(imported.message(), "open " + (src_ / "c.json").string() + ": No such file or directory");
    } else {
      EXPECT_EQ(imported.message(), c.error);
    }
    EXPECT_EQ(events.ends().size(), 1u);
    EXPECT_THAT(stored(), ElementsAre());
  }
  EXPECT_EQ(test::read_file(outside), test::pattern_bytes(100 * 1024, 'c'));
}

TEST_F(Import, AFileAppearingUnderTheFinalNameIsNotReplaced) {
  put("model.gguf", test::pattern_bytes(300 * 1024, 't'));
  auto r = request(ModelRuntime::text, {{"model.gguf", "model.gguf", std::nullopt}});
  options_.after_chunk = [&](size_t, uint64_t copied) {
    // By now the import has found the name free and is writing under a part name. The final step
    // itself must therefore refuse to replace an existing file, since an earlier look can't notice
    // this one.
    if (copied == 64 * 1024) test::write_file(store() / "model.gguf", "downloaded meanwhile");
  };
  auto imported = run(r);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.message(), "finish model.gguf: File exists");
  EXPECT_EQ(test::read_file(store() / "model.gguf"), "downloaded meanwhile");
  EXPECT_THAT(stored(), ElementsAre("model.gguf"));
}

TEST_F(Import, AModelFolderAppearingBeforeTheCopyIsNotTouched) {
  put("a.bin", "a");
  auto r = request(ModelRuntime::files, {{"a.bin", "a.bin", std::nullopt}});
  ASSERT_TRUE(picked_.remember(r.source));
  // The plan succeeds because the folder isn't there yet. It appears before the copy starts, so
  // the copy has to find out for itself that the id is taken.
  auto plan = plan_import(store() / "custom", r);
  ASSERT_TRUE(plan) << plan.message();
  test::write_file(store() / "custom" / "custom-m" / "theirs.bin", "theirs");
  auto copied = copy_import_files(*plan, false, nullptr, nullptr);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.message(), "a model with this id is already on this device");
  EXPECT_EQ(test::read_file(store() / "custom" / "custom-m" / "theirs.bin"), "theirs");
}

TEST_F(Import, ReferenceModeIsRefused) {
  auto r = three_files();
  // This refusal is also sent as an error record, unlike those in the next test, which are only
  // returned.
  r.mode = ImportMode::reference;
  auto imported = run(r);
  ASSERT_FALSE(imported);
  const std::string message = "referencing a file in place isn't available on this system; copy it instead";
  EXPECT_EQ(imported.message(), message);
  EXPECT_EQ(events_.json(), std::vector<std::string>{R"({"type":"error","message":")" + message + R"("})"});
  EXPECT_THAT(stored(), ElementsAre());
}

TEST_F(Import, RefusalsBeforeTheCopySendNoRecord) {
  auto r = three_files();
  // Nothing picked yet.
  auto none = local_ai_import_model(paths_, registry_, picked_, r, events_.channel(), options_);
  EXPECT_EQ(none.message(), "refused: choose the model in the file picker first");
  // Another place than the picked one.
  ASSERT_TRUE(picked_.remember(src_ / "a.bin"));
  // Having picked a file does not open the folder around it: the request names src_, and only
  // src_/a.bin was chosen.
  auto other = local_ai_import_model(paths_, registry_, picked_, r, events_.channel(), options_);
  EXPECT_EQ(other.message(), "refused: only the path chosen in the file picker can be imported");
  // Replaces the earlier choice, so that the next refusal can only come from the id.
  ASSERT_TRUE(picked_.remember(src_));
  auto bad_id = r;
  bad_id.id = "custom-A";
  EXPECT_EQ(local_ai_import_model(paths_, registry_, picked_, bad_id, events_.channel(), options_).message(),
            "invalid custom model id: custom-A");
  // Has to come last for picked_: from here on the import refuses whatever path was remembered.
  picked_.guarded().poison();
  EXPECT_EQ(local_ai_import_model(paths_, registry_, picked_, r, events_.channel(), options_).message(),
            "the import state is poisoned");
  EXPECT_TRUE(events_.all().empty());
  EXPECT_THAT(stored(), ElementsAre());
}

TEST_F(Import, TheRegistryKeepsImportsAndDownloadsApart) {
  auto r = three_files();
  ASSERT_TRUE(picked_.remember(r.source));
  auto plan = plan_import(store() / "media", r);
  ASSERT_TRUE(plan);
  const fs::path folder = store() / "media" / "custom-m";
  EXPECT_THAT(import_registry_keys("custom-m", *plan),
              ElementsAre("import:custom-m", (folder / "a.bin").string(), (folder / "b.bin").string(),
                          (folder / "c.json").string()));

  auto busy = [&](const std::string& key) {
    // Each case starts with just the one planted key; a key left from the case before would block
    // this one as well.
    registry_.lock().value()->clear();
    registry_.lock().value()->emplace(key, std::make_shared<std::atomic<bool>>(false));
    test::DlEvents events;
    auto outcome = local_ai_import_model(paths_, registry_, picked_, r, events.channel(), options_);
    if (outcome) return std::string("imported");
    EXPECT_TRUE(events.all().empty());
    return outcome.message();
  };
  EXPECT_EQ(busy("import:custom-m"), "this model is already being imported");
  EXPECT_EQ(busy((folder / "b.bin").string()), "this file is already being imported or downloaded");
  EXPECT_EQ(busy("import:custom-other"), "imported");
  // The import took out its own four keys and left the planted one, which belongs to someone else.
  EXPECT_EQ(registry_.lock().value()->size(), 1u);  // only the other entry is left

  // The last case above did import the model. Its folder has to go, or the final check could not
  // tell that the poisoned registry stopped the import before it wrote.
  fs::remove_all(folder);
  registry_.poison();
  EXPECT_EQ(local_ai_import_model(paths_, registry_, picked_, r, events_.channel(), options_).message(),
            "download registry poisoned");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Import, TheRegistryHoldsTheKeysOnlyWhileCopying) {
  auto r = three_files();
  std::vector<std::string> keys;
  options_.after_chunk = [&](size_t, uint64_t) {
    // Takes the registry's lock from inside the copy, so the import must not be holding that lock
    // while it copies; a cancel from outside needs it too.
    if (keys.empty())
      for (const auto& [key, flag] : *registry_.lock().value()) keys.push_back(key);
  };
  ASSERT_TRUE(run(r));
  // The import's own key and one for each of the three destination paths.
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_TRUE(registry_.lock().value()->empty());
}

}  // namespace
}  // namespace qm::local_ai::model_import
