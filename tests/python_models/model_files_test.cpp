// Model folders on a temporary data folder: where files go, which are in place, the check before
// a job, the info command and cancelling by folder.
#include "python_models/model_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "local_ai/download/sha256.h"
#include "python_models/commands.h"
#include "python_models/fixture.h"

namespace qm::python_models {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Hashes the bytes in one update with the download code's own Sha256, so a manifest entry and a
// file written from the same text carry the same digest.
std::string digest_of(const std::string& bytes) {
  local_ai::download::Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

// Size and digest both come from the bytes given, so a file written with exactly those bytes
// passes the size check and the content check alike.
ModelFile file_of(const std::string& path, const std::string& bytes) {
  return ModelFile{path, digest_of(bytes), bytes.size(), std::nullopt};
}

// Each test starts with a resolved folder_ but no model files; put_all() adds them where a test
// wants a complete model. The order of the fields matters: home_ is built from dir_, so dir_ must
// be declared first, and it is destroyed after home_.
class ModelFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest_ = Manifest{"toy", "owner/toy", test::kCommit,
                         {file_of("src/toy/run.py", "print(1)\n"), file_of("src/LICENSE", "MIT"),
                          file_of("weights/w.safetensors", "0123456789")}};
    models_.add(manifest_);
    // The id starts with "toy" and the repo is the same, so code that matched models by a bare
    // name prefix or by repo would mix the two up.
    models_.add(Manifest{"toy-2", "owner/toy", "", {}});
    auto folder = python_model_dir(paths_, "toy", models_.table());
    // A fatal failure here keeps the test body from running, so no test works with an empty
    // folder_.
    ASSERT_TRUE(folder) << folder.message();
    folder_ = *folder;
  }
  // The texts must stay equal to those given to file_of() in SetUp, or check() would report a
  // changed or missing file. It only writes the listed files: strays already in the folder stay.
  void put_all() {
    test::write_file(folder_ / "src" / "toy" / "run.py", "print(1)\n");
    test::write_file(folder_ / "src" / "LICENSE", "MIT");
    test::write_file(folder_ / "weights" / "w.safetensors", "0123456789");
  }
  Status check() { return check_model_files(folder_, manifest_); }

  test::TempDir dir_{"qm-python-models"};
  test::DataHome home_{dir_ / "data"};
  shell::PathResolver paths_;
  test::ModelTable models_;
  Manifest manifest_;
  fs::path folder_;
};

TEST_F(ModelFolders, FolderAndFilePaths) {
  EXPECT_EQ(folder_, home_.store() / "python" / "toy");
  // Asking for the model's folder in SetUp is enough for the parent to exist, although no model
  // file has been written yet.
  EXPECT_TRUE(fs::is_directory(home_.store() / "python"));
  EXPECT_EQ(model_file_path(folder_, manifest_.files[0]), folder_ / "src" / "toy" / "run.py");
  auto unknown = python_model_dir(paths_, "other", models_.table());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.message(), "other is not a Python model the app knows");
  // The compiled-in table is the default.
  auto builtin = python_model_dir(paths_, "unirig");
  ASSERT_TRUE(builtin) << builtin.message();
  EXPECT_EQ(*builtin, home_.store() / "python" / "unirig");

  // No usable data folder: the models folder's own failure is passed on.
  test::write_file(dir_ / "file-home", "x");
  // The data folder is a regular file here, so no models folder can be made below it. The paths_
  // built earlier is used again and has to notice the new data home.
  test::DataHome broken(dir_ / "file-home");
  auto failed = python_model_dir(paths_, "toy", models_.table());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.message(), ::testing::StartsWith("create models dir: "));
}

// The manifest asks for 9 bytes for run.py. The texts tried have 6, 10 and 9 bytes, and the last
// passes although its content differs, because presence never looks at the digest.
TEST_F(ModelFolders, PresenceIsExactSizeOfARegularFile) {
  const ModelFile& run = manifest_.files[0];
  EXPECT_FALSE(python_model_present(folder_, run));
  test::write_file(folder_ / "src" / "toy" / "run.py", "print(");  // partial
  EXPECT_FALSE(python_model_present(folder_, run));
  test::write_file(folder_ / "src" / "toy" / "run.py", "print(1)\n\n");  // too long
  EXPECT_FALSE(python_model_present(folder_, run));
  test::write_file(folder_ / "src" / "toy" / "run.py", "print(2)\n");  // right size, other bytes
  EXPECT_TRUE(python_model_present(folder_, run));
  // The file has to go first, since a folder cannot be created over it. A folder at the listed
  // path must not count as the file, whatever size the system gives for it.
  fs::remove(folder_ / "src" / "toy" / "run.py");
  fs::create_directories(folder_ / "src" / "toy" / "run.py");
  EXPECT_FALSE(python_model_present(folder_, run));
}

TEST_F(ModelFolders, InfoForMissingPartialAndPresentModels) {
  auto write = [](const ModelInfo& info) { return rec::write(info); };
  auto missing = python_model_info(paths_, "toy", models_.table());
  ASSERT_TRUE(missing) << missing.message();
  // The whole text is compared, which also fixes the order of the fields and of the files. The
  // byte counts 9, 3 and 10 come from the manifest, as nothing is on disk yet.
  EXPECT_EQ(write(*missing),
            R"({"id":"toy","available":true,"ready":false,"files":[{"path":"src/toy/run.py","bytes":9,"present":false},)"
            R"({"path":"src/LICENSE","bytes":3,"present":false},{"path":"weights/w.safetensors","bytes":10,"present":false}]})");

  test::write_file(folder_ / "src" / "LICENSE", "MIT");
  // Five of the ten bytes are there, so the weights count as absent, while LICENSE has its full 3
  // bytes. One absent file is enough to make the model not ready.
  test::write_file(folder_ / "weights" / "w.safetensors", "01234");
  auto partial = python_model_info(paths_, "toy", models_.table());
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->ready);
  std::vector<bool> present;
  for (const auto& f : partial->files) present.push_back(f.present);
  EXPECT_THAT(present, ElementsAre(false, true, false));

  put_all();
  auto ready = python_model_info(paths_, "toy", models_.table());
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->available);
  EXPECT_TRUE(ready->ready);

  auto placeholder = python_model_info(paths_, "unirig");
  ASSERT_TRUE(placeholder) << placeholder.message();
  // With an empty file list no file is missing, yet ready must still be false.
  EXPECT_EQ(write(*placeholder), R"({"id":"unirig","available":false,"ready":false,"files":[]})");
  auto unknown = python_model_info(paths_, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.message(), "nope is not a Python model the app knows");
  // The table accepts the text as it is; the fault in the revision shows up as the failure of the
  // info call that needs the manifest.
  models_.add_text("bad", R"({"id":"bad","repo":"owner/x","revision":"ABC"})");
  auto bad = python_model_info(paths_, "bad", models_.table());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.message(), "model manifest: the revision must be a full commit");
}

TEST_F(ModelFolders, CheckBeforeAJob) {
  // An empty revision with no files and a full commit with no files both count as not available.
  // The folder is empty as well, so this answer takes precedence over "not-downloaded".
  EXPECT_EQ(check_model_files(folder_, Manifest{"toy-2", "owner/toy", "", {}}).message(), "not-available");
  EXPECT_EQ(check_model_files(folder_, Manifest{"toy", "owner/toy", test::kCommit, {}}).message(), "not-available");
  EXPECT_EQ(check().message(), "not-downloaded");
  put_all();
  EXPECT_TRUE(check()) << check().message();

  // Same size, other content: present for the page, refused for a job.
  test::write_file(folder_ / "src" / "toy" / "run.py", "print(2)\n");
  auto info = python_model_info(paths_, "toy", models_.table());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->ready);
  // The new text has the same 9 bytes, so only the digest can tell it apart. The message names the
  // file by its manifest path, not by its place on disk.
  EXPECT_EQ(check().message(),
            "src/toy/run.py changed after it was downloaded; delete the model and download it again");
  put_all();
  // Weights are checked by size only.
  test::write_file(folder_ / "weights" / "w.safetensors", "9876543210");
  EXPECT_TRUE(check());
  // Weights of the wrong size are reported as missing, not as changed, because the size decides
  // presence before any content matters.
  test::write_file(folder_ / "weights" / "w.safetensors", "98765");
  EXPECT_EQ(check().message(), "not-downloaded");
  put_all();

  // An unreadable code file: the system's text.
  fs::permissions(folder_ / "src" / "LICENSE", fs::perms::none);
  // Root can read the file in spite of its permissions, so the refusal can only be seen as another
  // user.
  if (::geteuid() != 0) {
    auto unreadable = check();
    ASSERT_FALSE(unreadable);
    // The first letter is left out so that the match does not depend on its case.
    EXPECT_THAT(unreadable.message(), ::testing::HasSubstr("ermission denied"));
  }
  // The check hashes this file, so it must be readable again before the last expectation.
  fs::permissions(folder_ / "src" / "LICENSE", fs::perms::owner_all);
  EXPECT_TRUE(check());
}

TEST_F(ModelFolders, StrayEntriesBlockJobs) {
  const std::string tail = " is in the model folder but is not part of the model; delete the model and download it again";
  // One entry added to an otherwise complete model: make gets the model folder, and stray is the
  // path the message should start with, relative to that folder.
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string stray;  // empty: ignored
  };
  // Refused are code and library files at any depth and in any letter case, a __pycache__ folder
  // even when empty, and links of either kind. A plain src/notes.txt passes while weights/note.txt
  // is refused, so there it is the link that counts, not the extension. Names ending in .part pass
  // even with .py before it, and a file called just "py" has no extension.
  const std::vector<Case> cases = {
      {"code beside the model", [](const fs::path& f) { test::write_file(f / "src" / "toy" / "evil.py", "x"); },
       "src/toy/evil.py"},
      {"upper-case extension", [](const fs::path& f) { test::write_file(f / "weights" / "lib.SO", "x"); }, "weights/lib.SO"},
      {"compiled module", [](const fs::path& f) { test::write_file(f / "x.pyc", "x"); }, "x.pyc"},
      {"native library", [](const fs::path& f) { test::write_file(f / "src" / "a" / "b" / "m.dylib", "x"); },
       "src/a/b/m.dylib"},
      {"empty cache folder", [](const fs::path& f) { fs::create_directories(f / "src" / "__pycache__"); },
       "src/__pycache__"},
      {"link to a listed name's folder", [](const fs::path& f) { fs::create_directory_symlink(f / "src", f / "lnk"); }, "lnk"},
      {"dangling link", [](const fs::path& f) { fs::create_symlink(f / "nowhere.txt", f / "weights" / "note.txt"); },
       "weights/note.txt"},
      {"text file", [](const fs::path& f) { test::write_file(f / "src" / "notes.txt", "x"); }, ""},
      {"partial download", [](const fs::path& f) { test::write_file(f / "src" / "toy" / "new.py.part", "x"); }, ""},
      {"file without extension", [](const fs::path& f) { test::write_file(f / "src" / "py", "x"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // put_all() only overwrites the listed files, so without this the stray entry of one case
    // would still be there in the next. The folder does not exist in the first round, hence the
    // error code.
    fs::remove_all(folder_, ec);
    put_all();
    c.make(folder_);
    auto result = check();
    if (c.stray.empty()) {
      EXPECT_TRUE(result) << result.message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.message(), c.stray + tail);
    }
  }
  // A stray entry is reported before a missing file.
  std::error_code ec;
  fs::remove_all(folder_, ec);
  test::write_file(folder_ / "a.py", "x");
  EXPECT_EQ(check().message(), "a.py" + tail);
}

TEST_F(ModelFolders, CancelReachesOnlyTheModelsDownloads) {
  local_ai::download::DownloadRegistry registry{"download registry"};
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  const std::string toy = folder_.string();
  // Only the first two keys lie inside the model's folder. The others come close: a sibling whose
  // path begins with the same characters, the folder itself with nothing after it, a bare file
  // name, and a folder also called toy in another part of the store. The registry gets copies that
  // share the flags, so a cancel can be read from this map.
  std::map<std::string, local_ai::download::CancelFlag> flags = {
      {toy + "/src/toy/run.py", flag()}, {toy + "/weights/w.safetensors", flag()}, {toy + "-2/src/a.py", flag()},
      {toy, flag()}, {"model.gguf", flag()}, {(home_.store() / "custom" / "toy" / "a.py").string(), flag()},
  };
  *registry.lock().value() = flags;
  ASSERT_TRUE(cancel_model_downloads(paths_, registry, "toy", models_.table()));
  std::vector<std::string> cancelled;
  // The map is walked in key order, which puts src before weights in the expected list.
  for (const auto& [key, f] : flags)
    if (f->load()) cancelled.push_back(key);
  EXPECT_THAT(cancelled, ElementsAre(toy + "/src/toy/run.py", toy + "/weights/w.safetensors"));

  // Nothing running: nothing to do, no failure.
  local_ai::download::DownloadRegistry empty{"download registry"};
  EXPECT_TRUE(cancel_model_downloads(paths_, empty, "toy", models_.table()));

  auto unknown = cancel_model_downloads(paths_, registry, "nope", models_.table());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.message(), "nope is not a Python model the app knows");

  // The flags set by the first cancel are cleared, so that any flag set afterwards must come from
  // the call on the poisoned registry. That call reports success but cancels nothing.
  for (auto& [key, f] : flags) f->store(false);
  registry.poison();
  EXPECT_TRUE(cancel_model_downloads(paths_, registry, "toy", models_.table()));
  for (auto& [key, f] : flags) EXPECT_FALSE(f->load()) << key;
}

TEST_F(ModelFolders, RemovingAModel) {
  local_ai::download::DownloadRegistry registry{"download registry"};
  // This flag is registered under the toy folder and the next one under toy-2, to show that
  // removal cancels the model's own downloads and leaves its neighbour's running.
  const auto running = std::make_shared<std::atomic<bool>>(false);
  const auto other = std::make_shared<std::atomic<bool>>(false);
  (*registry.lock().value())[(folder_ / "weights" / "w.safetensors").string()] = running;
  (*registry.lock().value())[(home_.store() / "python" / "toy-2" / "a.py").string()] = other;
  put_all();
  // The partial file is not in the manifest, so removing only the listed files would leave the
  // folder behind.
  test::write_file(folder_ / "weights" / "w.safetensors.part", "01");
  ASSERT_TRUE(remove_python_model(paths_, registry, "toy", models_.table()));
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_TRUE(running->load());
  EXPECT_FALSE(other->load());
  // Nothing there is no error.
  EXPECT_TRUE(remove_python_model(paths_, registry, "toy", models_.table()));
  auto unknown = remove_python_model(paths_, registry, "nope", models_.table());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.message(), "nope is not a Python model the app knows");

  // A linked model folder: the link goes, what it points to stays.
  test::write_file(dir_ / "mine" / "keep.txt", "keep");
  // This works only because the folder was removed above; a link cannot be made where something
  // already exists.
  fs::create_directory_symlink(dir_ / "mine", folder_);
  ASSERT_TRUE(remove_python_model(paths_, registry, "toy", models_.table()));
  // symlink_status looks at the link itself, so a link left behind would be found even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_)));
  EXPECT_EQ(test::read_file(dir_ / "mine" / "keep.txt"), "keep");

  // Something that cannot be removed: a mount point (root), or a read-only folder.
  put_all();
  const fs::path sub = folder_ / "src";
  bool mounted = false;
  // Permissions do not stop root, so a file system mounted on src makes it busy instead. For other
  // users, a src folder without write permission keeps its entries from being unlinked.
  if (::geteuid() == 0) {
    mounted = ::mount("tmpfs", sub.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted) GTEST_SKIP() << "root, and mounting is not permitted: " << std::strerror(errno);
  } else {
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto refused = remove_python_model(paths_, registry, "toy", models_.table());
  // Undone before the assertions, because a failed ASSERT leaves the test at once and the
  // temporary folder could then not be cleaned up.
  if (mounted) ::umount2(sub.c_str(), MNT_DETACH);
  else fs::permissions(sub, fs::perms::owner_all);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.message(), ::testing::StartsWith("delete failed: "));
}

}  // namespace
}  // namespace qm::python_models
