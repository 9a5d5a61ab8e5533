// The shared model-management steps: folder creation before a download, the ready check, and unload
// and delete against an engine slot that may hold the model, another model, or a poisoned lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine_models/families.h"

namespace qm::engine_models {
namespace {

namespace fs = std::filesystem;

dl::DownloadSpec spec_for(std::string file) {
  dl::DownloadSpec spec;
  spec.url = "https://example.invalid/model";
  spec.file = std::move(file);
  return spec;
}

struct FakeEngine {
  std::string model_id;
};
using Slot = Guarded<std::optional<FakeEngine>>;

class Families : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm-engine-models-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  std::optional<std::string> held(Slot& slot) {
    auto engine = slot.lock();
    if (!engine || !*engine.value()) return std::nullopt;
    return (*engine.value())->model_id;
  }
  fs::path root_;
};

TEST_F(Families, DownloadCreatesTheFolderThenReportsTheDownloadersRefusal) {
  dl::DownloadRegistry registry{"download registry"};
  const fs::path folder = root_ / "stt" / "tiny";
  auto status = download_into(folder, "create stt model dir: ", registry, spec_for("../evil"),
                              [](const dl::DlEvent&) { return true; });
  ASSERT_FALSE(status);
  EXPECT_TRUE(fs::is_directory(folder));  // the (empty) folder is made before the name is checked
  EXPECT_TRUE(fs::is_empty(folder));

  touch(root_ / "blocker");
  auto blocked = download_into(root_ / "blocker" / "m", "create stt model dir: ", registry,
                               spec_for("a.bin"), [](const dl::DlEvent&) { return true; });
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.message().starts_with("create stt model dir: ")) << blocked.message();

  auto folder_error = download_into(Result<fs::path>(fail("invalid stt model id: ..")), "create stt model dir: ",
                                    registry, dl::DownloadSpec{}, [](const dl::DlEvent&) { return true; });
  EXPECT_EQ(folder_error.message(), "invalid stt model id: ..");
}

TEST_F(Families, ReadyOnlyWhenEveryFileIsPresent) {
  touch(root_ / "config.json");
  touch(root_ / "tokenizer.json");
  EXPECT_FALSE(files_present(root_, {"config.json", "tokenizer.json", "model.safetensors"}).value());
  fs::create_directory(root_ / "model.safetensors");  // presence only: any kind of entry counts
  EXPECT_TRUE(files_present(root_, {"config.json", "tokenizer.json", "model.safetensors"}).value());
  EXPECT_FALSE(files_present(root_ / "missing", {"config.json"}).value());
  EXPECT_EQ(files_present(Result<fs::path>(fail("no data folder")), {"a"}).message(), "no data folder");
}

TEST_F(Families, UnloadAndDeleteTouchOnlyTheHeldModel) {
  Slot slot{"speech-to-text engine", FakeEngine{"base"}};
  const fs::path other = root_ / "other";
  fs::create_directories(other / "sub");
  touch(other / "sub" / "model.safetensors");

  // Deleting a model that is not loaded leaves the engine alone.
  ASSERT_TRUE(delete_engine_model(slot, ResidencySlot::speech_to_text, "other", [&] { return Result<fs::path>(other); }));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(held(slot), "base");

  // Deleting the loaded one unloads it first; a folder that is not there is no error.
  ASSERT_TRUE(delete_engine_model(slot, ResidencySlot::speech_to_text, "base",
                                  [&] { return Result<fs::path>(root_ / "base"); }));
  EXPECT_EQ(held(slot), std::nullopt);

  // Unloading an empty slot is fine; unloading a held engine empties it.
  unload_engine(slot, ResidencySlot::speech_to_text);
  { *slot.lock().value() = FakeEngine{"x"}; }
  unload_engine(slot, ResidencySlot::speech_to_text);
  EXPECT_EQ(held(slot), std::nullopt);

  // A poisoned lock is passed over: the delete still removes the files.
  { *slot.lock().value() = FakeEngine{"gone"}; }
  slot.poison();
  fs::create_directories(root_ / "gone");
  ASSERT_TRUE(delete_engine_model(slot, ResidencySlot::speech_to_text, "gone", [&] { return Result<fs::path>(root_ / "gone"); }));
  EXPECT_FALSE(fs::exists(root_ / "gone"));
  unload_engine(slot, ResidencySlot::speech_to_text);
  slot.clear_poison();
  EXPECT_EQ(held(slot), "gone");

  auto folder_error = delete_engine_model(slot, ResidencySlot::speech_to_text, "gone",
                                          [] { return Result<fs::path>(fail("no data folder")); });
  EXPECT_EQ(folder_error.message(), "no data folder");
}

}  // namespace
}  // namespace qm::engine_models
