// The helper checks, the model-id rule, the model and word-list folders and the delete commands,
// over a data folder and a fake program folder of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/paths.h"
#include "local_ai_custom_files/fixture.h"
#include "local_media/commands.h"
#include "local_media/media_files.h"

namespace qm::local_media {
namespace {

namespace fs = std::filesystem;

class MediaFiles : public ::testing::Test {
 protected:
  // Helpers are looked up beside the running program, so the program path is pointed into the temp
  // folder. Only the bin folder is created; no file named quillmoor is needed there.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    set_current_exe_for_tests(dir_ / "bin" / "quillmoor");
  }
  // An empty path drops the override, which would otherwise still name this test's temp folder
  // when a later test runs.
  void TearDown() override { set_current_exe_for_tests({}); }

  // A helper file of `bytes` bytes beside the fake program.
  void helper(const std::string& name, size_t bytes) { test::write_file(dir_ / "bin" / name, std::string(bytes, 'x')); }
  fs::path media() const { return home_.store() / "media"; }
  fs::path words() const { return home_.store() / "sd-word-lists" / "2988060a4338"; }

  test::TempDir dir_{"qm-media-files"};
  // Takes a path under dir_, so dir_ has to be declared first.
  test::DataHome home_{dir_ / "data"};
  shell::PathResolver paths_;
  LocalMediaState state_;
};

// The smallest size that counts as built: the limit itself still belongs to the placeholder.
constexpr size_t kBuilt = kPlaceholderMaxBytes + 1;

TEST_F(MediaFiles, HelperCountsAsBuiltOnlyAboveThePlaceholderSize) {
  // The path is worked out without looking at the disk: it is returned here before any helper file
  // exists.
  EXPECT_EQ(media_helper_path("quillmoor-sd").value(), dir_ / "bin" / "quillmoor-sd");
  EXPECT_FALSE(media_helper_built("quillmoor-sd"));  // missing
  helper("quillmoor-sd", kPlaceholderMaxBytes);
  EXPECT_FALSE(media_helper_built("quillmoor-sd"));  // the placeholder's size
  helper("quillmoor-sd", kBuilt);
  EXPECT_TRUE(media_helper_built("quillmoor-sd"));
  fs::create_directories(dir_ / "bin" / "quillmoor-sat");
  EXPECT_FALSE(media_helper_built("quillmoor-sat"));  // a folder
}

TEST_F(MediaFiles, SupportedListsTheCapabilitiesOfBuiltHelpersInOrder) {
  EXPECT_TRUE(local_media_supported().empty());
  helper("quillmoor-ace-lm", kBuilt);  // alone not enough for ace_step
  helper("quillmoor-crispasr", kBuilt);
  helper("quillmoor-trellis", kBuilt);
  helper("quillmoor-sd", 100);  // placeholder
  // The result follows a fixed capability order, not the order in which the files were made:
  // crispasr was written before trellis, yet model3d comes before cosyvoice.
  EXPECT_EQ(local_media_supported(), (std::vector<std::string>{"model3d", "cosyvoice"}));
  for (auto name : {"quillmoor-sd", "quillmoor-ace-synth", "quillmoor-qwen-tts", "quillmoor-sat", "quillmoor-sa3",
                    "quillmoor-audiocpp"})
    helper(name, kBuilt);
  // Nine helpers give nine capabilities, but not one to one: quillmoor-sd alone brings both image
  // and video, while ace_step needs ace-lm and ace-synth together.
  EXPECT_EQ(local_media_supported(),
            (std::vector<std::string>{"image", "video", "model3d", "ace_step", "qwen_tts", "stable_audio_open",
                                      "stable_audio3", "audio_cpp", "cosyvoice"}));
}

TEST_F(MediaFiles, ModelIdRule) {
  // 95 characters is the longest id accepted; the list of bad ids below starts its length check at
  // 96.
  for (const std::string& ok : std::vector<std::string>{"a", "wan-2.1_t2v", "custom-my-lora", std::string(95, 'z'), "x.y"}) {
    EXPECT_TRUE(check_media_model_id(ok)) << ok;
  }
  // The id with a NUL is built with its length of 5, since otherwise it would shrink to "nul" and
  // pass. The dot cases show that a single dot inside a name is fine, as in "x.y" above, while a
  // leading or doubled one is not.
  for (std::string bad : {std::string(), std::string(96, 'z'), std::string(".hidden"), std::string("a..b"),
                          std::string(".."), std::string("../etc"), std::string("a/b"), std::string("a\\b"),
                          std::string("Upper"), std::string("sp ace"), std::string("nul\0x", 5), std::string("c:x")}) {
    auto r = check_media_model_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.message(), "invalid model id: " + bad);
  }
  EXPECT_TRUE(is_custom_model_id("custom-x"));
  // The hyphen is part of the prefix, so "customx" does not count as a model the user added.
  EXPECT_FALSE(is_custom_model_id("customx"));
}

TEST_F(MediaFiles, ModelFolderAndWordListFolder) {
  EXPECT_EQ(media_model_dir(paths_, "flux").value(), media() / "flux");
  EXPECT_EQ(media_model_dir(paths_, "../x").message(), "invalid model id: ../x");
  EXPECT_EQ(word_lists_dir(paths_).value(), words());
}

TEST_F(MediaFiles, ModelReadyReadyMissingPartialAndHostileNames) {
  test::write_file(media() / "flux" / "a.gguf", "a");
  test::write_file(media() / "flux" / "b.safetensors", "b");
  test::write_file(media() / "flux" / "c.gguf.part", "partial");
  // A folder with a model file's name, to show that existing under that name is not enough.
  fs::create_directories(media() / "flux" / "d.gguf");
  EXPECT_TRUE(local_media_model_ready(paths_, "flux", {"a.gguf", "b.safetensors"}).value());
  // An empty list is not ready, even though no file is missing from it.
  EXPECT_FALSE(local_media_model_ready(paths_, "flux", {}).value());
  EXPECT_FALSE(local_media_model_ready(paths_, "flux", {"a.gguf", "c.gguf"}).value());  // only a part file
  EXPECT_FALSE(local_media_model_ready(paths_, "flux", {"d.gguf"}).value());            // a folder
  EXPECT_FALSE(local_media_model_ready(paths_, "other", {"a.gguf"}).value());
  // A missing file ends the look before a bad later name is checked.
  EXPECT_FALSE(local_media_model_ready(paths_, "flux", {"z.gguf", "../x.gguf"}).value());
  // These are refused for a path part, for an extension that is not a model's, or for a NUL inside
  // the name; the NUL case passes its length of 7 so the tail is not cut off.
  for (std::string bad : {std::string("../a.gguf"), std::string("sub/a.gguf"), std::string("a.exe"),
                          std::string("a\0.gguf", 7), std::string("/etc/a.gguf")}) {
    // The good a.gguf goes first and exists, so the look carries on to the bad name. Behind a
    // missing file the answer would be a plain false, with no error.
    auto r = local_media_model_ready(paths_, "flux", {"a.gguf", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.message(), "invalid model file name: " + bad);
  }
  EXPECT_EQ(local_media_model_ready(paths_, "Flux", {"a.gguf"}).message(), "invalid model id: Flux");
}

TEST_F(MediaFiles, WordListsTellWhichArePresentWithTheTableSizes) {
  test::write_file(words() / "qwen2_merges.txt", "short");  // size not compared
  fs::create_directories(words() / "gemma_vocab.json");      // not a file
  // A list that is absent is still reported, with present set to false, so the reply has one entry
  // for each table row.
  auto lists = local_media_word_lists(paths_);
  ASSERT_TRUE(lists) << lists.message();
  ASSERT_EQ(lists->size(), 8u);
  EXPECT_EQ(rec::write((*lists)[0]), R"({"file":"clip_merges.txt","sizeBytes":524619,"present":false})");
  EXPECT_EQ((*lists)[1], (WordList{"qwen2_merges.txt", 1671839, true}));
  EXPECT_EQ((*lists)[7], (WordList{"gemma_vocab.json", 4829452, false}));
  // Callers may match entries by position, because the reply keeps the table's order.
  for (size_t i = 0; i < WORD_LISTS.size(); ++i) EXPECT_EQ((*lists)[i].file, WORD_LISTS[i].file);
}

TEST_F(MediaFiles, WorkFolderIsMadeAnewPerProcess) {
  const char* old = std::getenv("XDG_CACHE_HOME");
  // The value is copied because the pointer from getenv may no longer hold it after setenv. The
  // optional keeps "not set" apart from "set to an empty string", so the right one is restored.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  const fs::path expected = dir_ / "cache" / kIdentifier / "local-media" / ("job-" + std::to_string(::getpid()));
  // Something left in a folder with this same process id, as after a crash and a reused id; it has
  // to be gone afterwards.
  test::write_file(expected / "old" / "left.png", "x");
  auto work = media_work_dir(paths_);
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // changed variable to later tests.
  if (saved) ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
  else ::unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(work) << work.message();
  EXPECT_EQ(*work, expected);
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_TRUE(fs::is_empty(expected));
}

TEST_F(MediaFiles, DeleteModelRemovesTheFolderAndIsRefusedWhileAJobRuns) {
  test::write_file(media() / "flux" / "sub" / "a.gguf", "a");
  test::write_file(media() / "keep" / "a.gguf", "a");
  {
    // Holding the engine lock is what a running job looks like to the delete commands. They must
    // try the lock rather than wait for it, or this single thread would hang here. The closing
    // brace releases it for the deletes that follow.
    auto running = state_.engine.lock();
    ASSERT_TRUE(running);
    EXPECT_EQ(local_media_delete_model(paths_, state_, "flux").message(), "a generation is running; stop it first");
    EXPECT_EQ(local_media_delete_files(paths_, state_, "flux", {"a.gguf"}).message(),
              "a generation is running; stop it first");
    EXPECT_TRUE(fs::exists(media() / "flux" / "sub" / "a.gguf"));
  }
  EXPECT_EQ(local_media_delete_model(paths_, state_, "..").message(), "invalid model id: ..");
  ASSERT_TRUE(local_media_delete_model(paths_, state_, "flux"));
  EXPECT_FALSE(fs::exists(media() / "flux"));
  EXPECT_TRUE(fs::exists(media() / "keep" / "a.gguf"));
  EXPECT_TRUE(local_media_delete_model(paths_, state_, "flux"));  // already gone: no error
  // A broken lock also refuses.
  state_.engine.poison();
  // A poisoned lock cannot show that no job is running, so the command takes the careful answer
  // and keeps the files.
  EXPECT_EQ(local_media_delete_model(paths_, state_, "keep").message(), "a generation is running; stop it first");
  EXPECT_TRUE(fs::exists(media() / "keep" / "a.gguf"));
}

TEST_F(MediaFiles, DeleteFilesRemovesNamedFilesThenTheEmptyFolder) {
  test::write_file(media() / "flux" / "a.gguf", "a");
  test::write_file(media() / "flux" / "b.gguf", "b");
  test::write_file(media() / "outside.gguf", "o");
  // A bad name stops the command; files before it stay removed.
  auto bad = local_media_delete_files(paths_, state_, "flux", {"a.gguf", "../outside.gguf", "b.gguf"});
  // Names are checked one by one as they are reached, not all up front: a.gguf is gone, while
  // b.gguf, behind the bad name, is untouched.
  EXPECT_EQ(bad.message(), "invalid model file name: ../outside.gguf");
  EXPECT_FALSE(fs::exists(media() / "flux" / "a.gguf"));
  EXPECT_TRUE(fs::exists(media() / "flux" / "b.gguf"));
  EXPECT_TRUE(fs::exists(media() / "outside.gguf"));
  // A link is removed as a link, not followed.
  fs::create_symlink(media() / "outside.gguf", media() / "flux" / "link.gguf");
  // A name that is not there is skipped without an error. The folder survives this call because
  // b.gguf is still in it.
  ASSERT_TRUE(local_media_delete_files(paths_, state_, "flux", {"missing.gguf", "link.gguf"}));
  EXPECT_TRUE(fs::exists(media() / "outside.gguf"));
  EXPECT_TRUE(fs::exists(media() / "flux" / "b.gguf"));
  // A folder by that name is not removed.
  fs::create_directories(media() / "flux" / "dir.gguf");
  EXPECT_THAT(local_media_delete_files(paths_, state_, "flux", {"dir.gguf"}).message(),
              ::testing::StartsWith("delete failed: "));
  // Cleared by hand so that b.gguf is the last entry; with dir.gguf left behind, the model folder
  // would not be empty and would stay.
  fs::remove(media() / "flux" / "dir.gguf");
  ASSERT_TRUE(local_media_delete_files(paths_, state_, "flux", {"b.gguf"}));
  EXPECT_FALSE(fs::exists(media() / "flux"));  // emptied: removed with its last file
}

}  // namespace
}  // namespace qm::local_media
