// The picked place and the names the page may take from it: the picker command, the remembered
// path, the inside-the-folder rule (links that lead out are refused) and the listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "local_ai/import/commands.h"
#include "local_ai/import/source.h"
#include "local_ai_custom_files/fixture.h"
#include "local_ai_import/fake_dialogs.h"

namespace qm::local_ai::model_import {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Covers both layers over one folder: the remembered choice with its check, and the commands that
// use it. The picker and the remembered path are plain members handed straight to the commands, so
// no application is needed here.
class ImportSource : public ::testing::Test {
 protected:
  void SetUp() override {
    // Remembered and resolved paths are canonical, so the expected ones must start from a
    // canonical folder to compare equal.
    src_ = fs::canonical(dir_.path()) / "src";
    fs::create_directories(src_);
  }
  fs::path put(const std::string& name, const std::string& bytes = "x") {
    test::write_file(src_ / name, bytes);
    return src_ / name;
  }
  // Keeps the listing's order, so comparisons made with it check the sorting too.
  std::vector<std::string> names(const ImportListing& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing.entries) out.push_back(e.name);
    return out;
  }

  test::TempDir dir_{"qm-import-source"};
  fs::path src_;
  PickedImportPath picked_;
  test::ScriptedDialogs dialogs_;
};

TEST(ImportKinds, Extensions) {
  EXPECT_EQ(lower_extension("Model.GGUF"), ".gguf");
  // The last suffix alone decides, in lower case. A name that starts with its only dot counts as
  // having an extension, unlike with std::filesystem, where ".hidden" has none.
  EXPECT_EQ(lower_extension("a.tar.GZ"), ".gz");
  EXPECT_EQ(lower_extension("noext"), std::nullopt);
  EXPECT_EQ(lower_extension(".hidden"), ".hidden");
  for (std::string name : {"m.gguf", "m.SAFETENSORS", "c.json", "w.ckpt", "w.pt", "w.PTH", "w.bin"})
    EXPECT_TRUE(is_importable_file(name)) << name;
  // These fail because the last suffix is not a known one ("m.gguf.part" ends in .part) or because
  // there is no dot at all, as in "bin".
  for (std::string name : {"m.onnx", "notes.txt", "m.gguf.part", "bin", "m.pt.bak", ""})
    EXPECT_FALSE(is_importable_file(name)) << name;
}

TEST_F(ImportSource, PickRemembersTheChoice) {
  const fs::path model = put("model.gguf");
  // The picker's path as given (not canonical) is the reply; the canonical one is remembered.
  const fs::path spelled = src_ / "." / "model.gguf";
  dialogs_.choose(spelled);
  // Leading dots are stripped and entries with nothing left are dropped: ".gguf" gives "gguf",
  // "..BIN" gives "BIN" with its case kept, and "" and "." vanish.
  auto picked = local_ai_pick_import_source(dialogs_, picked_, "file", std::vector<std::string>{".gguf", "..BIN", "", "."});
  ASSERT_TRUE(picked) << picked.message();
  EXPECT_EQ(*picked, spelled.string());
  EXPECT_EQ(picked_.current().value(), model);
  auto asked = dialogs_.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].folder);
  EXPECT_EQ(asked[0].options.title, std::nullopt);
  ASSERT_TRUE(asked[0].options.filter);
  EXPECT_EQ(asked[0].options.filter->name, "Model");
  EXPECT_THAT(asked[0].options.filter->extensions, ElementsAre("gguf", "BIN"));

  // A cancelled pick answers nothing and keeps the earlier choice.
  dialogs_.cancel();
  auto cancelled = local_ai_pick_import_source(dialogs_, picked_, "folder", std::nullopt);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, std::nullopt);
  EXPECT_EQ(picked_.current().value(), model);
  EXPECT_TRUE(dialogs_.asked()[1].folder);

  // The picker's own failure is the reply; the earlier choice stays.
  dialogs_.answer(fail("the chosen item is not a file on this computer"));
  auto failed = local_ai_pick_import_source(dialogs_, picked_, "file", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message(), "the chosen item is not a file on this computer");
  // Without a list of extensions the picker gets no filter.
  EXPECT_FALSE(dialogs_.asked()[2].options.filter);

  // A chosen path that vanished before it could be remembered.
  dialogs_.choose(src_ / "gone");
  // Both entries shrink to nothing, and the filter is then left out entirely instead of being
  // passed with no extensions.
  auto gone = local_ai_pick_import_source(dialogs_, picked_, "file", std::vector<std::string>{"", "..."});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.message(), "can't reach the chosen path: No such file or directory");
  EXPECT_FALSE(dialogs_.asked()[3].options.filter);

  // A new pick replaces the old one.
  dialogs_.choose(src_);
  ASSERT_TRUE(local_ai_pick_import_source(dialogs_, picked_, "folder", std::nullopt));
  EXPECT_EQ(picked_.current().value(), src_);
}

TEST_F(ImportSource, OnlyThePickedPathPasses) {
  const fs::path model = put("model.gguf");
  put("other.gguf");
  // With nothing remembered yet, the refusal asks for a pick first, a different message from the
  // one for a wrong path.
  auto none = picked_.check(model);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), "refused: choose the model in the file picker first");
  ASSERT_TRUE(picked_.remember(model));
  EXPECT_TRUE(picked_.check(model));
  // The check compares resolved locations and not spellings, so a detour through ".." or a link to
  // the same file passes.
  EXPECT_TRUE(picked_.check(src_ / ".." / "src" / "model.gguf"));
  fs::create_symlink(model, dir_ / "link.gguf");
  EXPECT_TRUE(picked_.check(dir_ / "link.gguf"));  // the same file by another name
  // Picking a file does not open its folder: a neighbour and the folder itself are both refused.
  for (const fs::path& other : {src_ / "other.gguf", src_})
    EXPECT_EQ(picked_.check(other).message(), "refused: only the path chosen in the file picker can be imported");
  // A path that cannot be resolved is reported as unreachable, since there is nothing to compare
  // with the choice.
  EXPECT_EQ(picked_.check(src_ / "nope").message(), "can't reach the chosen path: No such file or directory");

  // A poisoned state must come back as an error from both reading and writing, with no fallback to
  // the path remembered before.
  picked_.guarded().poison();
  EXPECT_EQ(picked_.check(model).message(), "the import state is poisoned");
  EXPECT_EQ(picked_.remember(model).message(), "the import state is poisoned");
}

TEST_F(ImportSource, ResolveThePickedPath) {
  const fs::path model = put("model.gguf");
  // A folder resolves to itself with no file name; a file resolves to its parent folder plus its
  // name. That optional name is what later limits an import to the single chosen file.
  auto folder = resolve_picked_path(src_);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->folder, src_);
  EXPECT_EQ(folder->file, std::nullopt);
  // The sub-folder has to exist, because the path is resolved through the file system and "sub/.."
  // cannot be followed otherwise.
  fs::create_directories(src_ / "sub");
  auto plain = resolve_picked_path(src_ / "sub" / ".." / "model.gguf");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->folder, src_);
  EXPECT_EQ(plain->file, "model.gguf");

  EXPECT_EQ(resolve_picked_path("src/model.gguf").message(), "the chosen path must be absolute");
  EXPECT_EQ(resolve_picked_path(src_ / "gone").message(), "can't reach the chosen path: No such file or directory");
  // A named pipe exists and can be reached, but is neither a regular file nor a folder, so it gets
  // past the earlier checks and meets this one.
  ASSERT_EQ(::mkfifo((src_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(resolve_picked_path(src_ / "pipe").message(), "the chosen path is neither a file nor a folder");
  // The byte e9 opens a multi-byte sequence in UTF-8, and the dot after it does not continue one.
  // The name is legal on disk but is not valid text to pass on to the page.
  const fs::path odd = src_ / "caf\xe9.gguf";
  test::write_file(odd, "x");
  EXPECT_EQ(resolve_picked_path(odd).message(), "the chosen file's name isn't readable");
}

TEST_F(ImportSource, NamesMustStayInTheChosenFolder) {
  put("model.gguf");
  put("b.gguf");
  fs::create_directories(src_ / "sub");
  test::write_file(dir_ / "outside.gguf", "secret");
  // Three links with harmless names: one leads out of the folder, one to a file beside it, one to
  // a sub-folder. The name alone cannot tell them apart, so the check has to follow each.
  fs::create_symlink(dir_ / "outside.gguf", src_ / "escape.gguf");
  fs::create_symlink("model.gguf", src_ / "alias.gguf");
  fs::create_symlink(src_ / "sub", src_ / "subdir.gguf");
  struct Case {
    std::optional<std::string> chosen;
    std::string name;
    std::string error;  // empty: accepted
  };
  // Names with separators are refused by their text, before the disk matters; the backslash counts
  // too, although Linux allows it in a file name. The row with a zero byte gives its length
  // explicitly, as the string would otherwise end after "a".
  const std::vector<Case> cases = {
      {std::nullopt, "model.gguf", ""},
      {std::nullopt, "alias.gguf", ""},  // a link to a file in the same folder
      {std::nullopt, "", "refused:  is not a file name in the chosen folder"},
      {std::nullopt, ".", "refused: . is not a file name in the chosen folder"},
      {std::nullopt, "..", "refused: .. is not a file name in the chosen folder"},
      {std::nullopt, "sub/model.gguf", "refused: sub/model.gguf is not a file name in the chosen folder"},
      {std::nullopt, "..\\model.gguf", "refused: ..\\model.gguf is not a file name in the chosen folder"},
      {std::nullopt, std::string("a\0b", 3), "refused: " + std::string("a\0b", 3) + " is not a file name in the chosen folder"},
      {std::nullopt, "escape.gguf", "refused: escape.gguf leads outside the chosen folder"},
      {std::nullopt, "sub", "sub is not a file"},
      {std::nullopt, "subdir.gguf", "subdir.gguf is not a file"},  // a link to a sub-folder
      {std::nullopt, "missing.gguf", "can't reach missing.gguf: No such file or directory"},
      {"model.gguf", "b.gguf", "refused: only model.gguf was chosen"},
      {"model.gguf", "model.gguf", ""},
  };
  for (const auto& c : cases) {
    auto r = check_inside_folder(src_, c.chosen, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.message();
      // One expected path serves the accepted rows, alias.gguf included: the result is the file
      // the link points to and not the link.
      EXPECT_EQ(*r, src_ / "model.gguf");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.message(), c.error);
    }
  }
}

TEST_F(ImportSource, InspectAFolder) {
  put("b.safetensors", "12345");
  put("a.GGUF", "123");
  put("config.json", "{}");
  put("notes.txt", "n");
  put(".hidden.gguf", "h");
  // A folder with an importable extension, to show that the type of an entry is checked as well as
  // its name.
  fs::create_directories(src_ / "sub.gguf");
  test::write_file(dir_ / "outside.gguf", "secret");
  fs::create_symlink(dir_ / "outside.gguf", src_ / "escape.gguf");
  fs::create_symlink("a.GGUF", src_ / "alias.gguf");
  ASSERT_TRUE(picked_.remember(src_));

  // Without "all" the extension decides: a.GGUF passes whatever its case, and notes.txt does not.
  // Entries are sorted by name, so index 0 is a.GGUF with 3 bytes and index 2 is b.safetensors
  // with 5.
  auto listing = local_ai_inspect_import(picked_, src_.string(), false);
  ASSERT_TRUE(listing) << listing.message();
  EXPECT_TRUE(listing->is_dir);
  EXPECT_EQ(listing->base, src_.string());
  EXPECT_THAT(names(*listing), ElementsAre("a.GGUF", "alias.gguf", "b.safetensors", "config.json"));
  EXPECT_EQ(listing->entries[0].size_bytes, 3u);
  EXPECT_EQ(listing->entries[2].size_bytes, 5u);

  // "all" lifts the extension rule and nothing else. The hidden file, the folder and the link
  // leading out are still missing.
  auto all = local_ai_inspect_import(picked_, src_.string(), true);
  ASSERT_TRUE(all);
  EXPECT_THAT(names(*all), ElementsAre("a.GGUF", "alias.gguf", "b.safetensors", "config.json", "notes.txt"));
  EXPECT_EQ(rec::write(all->entries[0]), R"({"name":"a.GGUF","sizeBytes":3})");

  // Only the picked place can be inspected.
  auto other = local_ai_inspect_import(picked_, dir_.path().string(), true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.message(), "refused: only the path chosen in the file picker can be imported");
}

TEST_F(ImportSource, InspectAChosenFile) {
  const fs::path notes = put("notes.txt", "n");
  put("model.gguf");
  ASSERT_TRUE(picked_.remember(notes));
  // The chosen file has no importable extension, so the listing succeeds but is empty. With "all"
  // it shows up, while its neighbour model.gguf does not in either case.
  auto listing = local_ai_inspect_import(picked_, notes.string(), false);
  ASSERT_TRUE(listing);
  EXPECT_FALSE(listing->is_dir);
  EXPECT_EQ(listing->base, src_.string());
  EXPECT_TRUE(listing->entries.empty());
  auto all = local_ai_inspect_import(picked_, notes.string(), true);
  ASSERT_TRUE(all);
  EXPECT_THAT(names(*all), ElementsAre("notes.txt"));
  EXPECT_EQ(rec::write(*all), R"({"isDir":false,"base":")" + src_.string() + R"(","entries":[{"name":"notes.txt","sizeBytes":1}]})");
}

TEST_F(ImportSource, InspectStopsAtFiveHundred) {
  // Counting from 1000 gives every name four digits. 600 files put the folder well past the limit
  // of 500.
  for (int i = 0; i < 600; ++i) put("m" + std::to_string(1000 + i) + ".gguf");
  put("z-unreadable-\xff.gguf");
  // The first 500 importable names in the order the system lists them.
  std::vector<std::string> expected;
  // The limit applies while scanning and the sort comes afterwards, so the result is not simply
  // the first 500 names of the alphabet. The test repeats the scan itself, relying on an unchanged
  // folder being listed in the same order twice. The unreadable name is skipped and takes none of
  // the 500 places.
  for (const auto& entry : fs::directory_iterator(src_)) {
    const std::string name = entry.path().filename().string();
    if (name.find('\xff') != std::string::npos) continue;
    if (expected.size() < 500) expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(picked_.remember(src_));
  auto listing = local_ai_inspect_import(picked_, src_.string(), true);
  ASSERT_TRUE(listing);
  EXPECT_EQ(names(*listing), expected);
}

TEST_F(ImportSource, UnlistableFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists folders without read permission";
  ASSERT_TRUE(picked_.remember(src_));
  // With execute permission alone the folder can still be entered and resolved but not read, so
  // the choice is accepted and the listing is the step that fails.
  fs::permissions(src_, fs::perms::owner_exec);
  auto listing = local_ai_inspect_import(picked_, src_.string(), true);
  // Restored before the assertions, because a failed ASSERT returns at once and would leave a
  // folder that cannot be read for cleanup.
  fs::permissions(src_, fs::perms::owner_all);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.message(), "can't list the chosen folder: Permission denied");
}

}  // namespace
}  // namespace qm::local_ai::model_import
