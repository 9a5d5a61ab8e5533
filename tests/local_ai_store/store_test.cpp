// The model store: the name rules, folders, listing and delete; the model-info command and the
// planner the engine is given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "local_ai/engine/engine.h"
#include "local_ai/engine/services.h"
#include "local_ai/hardware/system_memory.h"
#include "local_ai/residency/residency.h"
#include "local_ai/store/model_info.h"
#include "local_ai/store/model_store.h"
#include "local_ai_hardware/gguf_files.h"
#include "records/records.h"
#include "support/temp_dir.h"
#include "support/tiny_gguf.h"

namespace qm::local_ai {
namespace {

namespace fs = std::filesystem;

// Sets (or clears) one environment variable for the life of the object.
class ScopedEnv {
 public:
  // Saves the old value before replacing it; a null value clears the variable. setenv copies the
  // text, so value need not outlive the call, but name must outlive the object because only its
  // pointer is kept.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // A variable that was unset is removed again rather than left as an empty string, which a reader
  // could treat differently.
  ~ScopedEnv() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // A copy would restore the same variable a second time, possibly undoing a later change.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// The stream closes on return, so the file has exactly n bytes when the caller goes on. The parent
// folder must already exist.
void write_bytes(const fs::path& p, size_t n) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(n, 'x');
}

// Gives each test its own data folder, with the store folder not yet created; tests that need it
// call models_dir first.
class StoreTest : public ::testing::Test {
 protected:
  fs::path root() const { return data_.path() / "com.quillmoor.quillmoor" / "local-models"; }

  test::TempDir data_{"qm-store"};
  // Must stay after data_, whose path it reads. Destruction runs in reverse, so the variable is
  // restored before the temporary folder object goes.
  ScopedEnv env_{"XDG_DATA_HOME", data_.path().c_str()};
  shell::PathResolver paths_;
};

TEST(ModelFileName, Rule) {
  // The longest accepted name is 250 + 5 = 255 characters. The list of bad names has the next
  // length up, 251 + 5 = 256.
  const std::vector<std::string> good = {"model.gguf", "notes.txt", "vocab.json", "weights.pth", "a-b_c.D.bin",
                                         "x.onnx", "m.safetensors", "p.mmproj", "c.ckpt", "w.pt",
                                         std::string(250, 'a') + ".gguf"};
  for (const auto& name : good) {
    const auto r = check_model_file_name(name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, name);
  }
  // Extensions are case-sensitive and only the last one counts, so model.GGUF and weights.pt.bak
  // both fail. Single dots inside a name are fine, as in a-b_c.D.bin, but two in a row are not.
  const std::vector<std::string> bad = {
      "model.GGUF", "model", ".gguf", "a..b.gguf", "dir/model.gguf", "dir\\model.gguf", "C:model.gguf",
      "/etc/model.gguf", "../model.gguf", "..gguf", "weights.pt.bak", "", "my model.gguf", "mod\xc3\xa9le.gguf",
      "nul\0x.gguf", std::string(251, 'a') + ".gguf", ".hidden.gguf", "model.gguf/"};
  for (const auto& name : bad) {
    const auto r = check_model_file_name(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.message(), "invalid model file name: " + name);
  }
}

TEST(ModelFileName, NulInsideTheName) {
  // The explicit length of 8 keeps the zero byte and what follows it in the string, and the error
  // message must carry all of it back.
  const std::string name("a\0b.gguf", 8);
  EXPECT_EQ(check_model_file_name(name).message(), "invalid model file name: " + name);
}

TEST_F(StoreTest, ModelsFolders) {
  const auto top = models_dir(paths_);
  ASSERT_TRUE(top) << top.message();
  EXPECT_EQ(*top, root());
  // Asking for the folder also creates it.
  EXPECT_TRUE(fs::is_directory(root()));
  const auto stt = models_dir_for(paths_, "stt");
  ASSERT_TRUE(stt);
  EXPECT_EQ(*stt, root() / "stt");
  EXPECT_TRUE(fs::is_directory(*stt));
  EXPECT_TRUE(models_dir_for(paths_, "sd-word-lists"));
  // Hyphens are allowed, as in sd-word-lists, but capitals, digits, underscores, dots, slashes and
  // an empty name are refused.
  for (const char* bad : {"", "Stt", "s_t", "../x", "..", "a/b", "stt2", "-/"}) {
    const auto r = models_dir_for(paths_, std::string_view(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.message(), std::string("invalid models subdir: ") + bad);
  }
  // This is where "../x" would have landed, so the refusal came before a folder was made.
  EXPECT_FALSE(fs::exists(data_.path() / "com.quillmoor.quillmoor" / "x"));
}

TEST_F(StoreTest, ModelsFolderFailures) {
  {
    // Both variables have to change: without XDG_DATA_HOME the data folder is derived from HOME,
    // and a relative HOME is not accepted. The resolver was built earlier, so this also shows that
    // it reads the environment at the time of the call.
    ScopedEnv no_data("XDG_DATA_HOME", nullptr);
    ScopedEnv relative_home("HOME", "relative/home");
    EXPECT_EQ(models_dir(paths_).message(), "no app data dir: unknown path: the data folder cannot be resolved");
  }
  fs::create_directories(root().parent_path());
  write_bytes(root(), 1);  // a file where the folder belongs
  const auto r = models_dir_for(paths_, "stt");
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the rest of the message is the reason for the failure.
  EXPECT_EQ(r.message().rfind("create models dir: ", 0), 0u) << r.message();
}

TEST_F(StoreTest, ModelFileExists) {
  const fs::path dir = *models_dir(paths_);
  write_bytes(dir / "model.gguf", 3);
  // The file is really there, so a false answer can only come from the name rule.
  write_bytes(dir / "bad name.gguf", 3);
  fs::create_directory(dir / "folder.gguf");
  // Links are followed: one to a regular file counts as installed, one to a missing target does
  // not.
  fs::create_symlink(dir / "model.gguf", dir / "link.gguf");
  fs::create_symlink(dir / "gone.gguf", dir / "dangling.gguf");
  EXPECT_TRUE(model_file_exists(dir, "model.gguf"));
  EXPECT_TRUE(model_file_exists(dir, "link.gguf"));
  EXPECT_FALSE(model_file_exists(dir, "bad name.gguf"));
  EXPECT_FALSE(model_file_exists(dir, "folder.gguf"));
  EXPECT_FALSE(model_file_exists(dir, "dangling.gguf"));
  EXPECT_FALSE(model_file_exists(dir, "missing.gguf"));
  // The joined path leads to the existing model.gguf, but the slash in the name is enough to say
  // no.
  EXPECT_FALSE(model_file_exists(dir / "..", "local-models/model.gguf"));
}

TEST_F(StoreTest, ListsTextModels) {
  const fs::path dir = *models_dir(paths_);
  write_bytes(dir / "b.gguf", 20);
  write_bytes(dir / "a.gguf", 10);
  write_bytes(dir / "c.safetensors", 5);
  write_bytes(dir / "d.gguf.part", 5);
  write_bytes(dir / "e.GGUF", 5);
  // Sorting is by byte value, so B comes before a, and a.gguf before ab.gguf because '.' is lower
  // than 'b'.
  write_bytes(dir / "B.gguf", 1);
  write_bytes(dir / "ab.gguf", 2);
  fs::create_directory(dir / "stt");
  // Cutting at the '-' after the id gives tavik-x-head.safetensors, which exists, so this file is
  // left out of the text models.
  write_bytes(dir / "tavik-x-1.gguf", 7);
  write_bytes(dir / "tavik-x-head.safetensors", 1);
  write_bytes(dir / "tavik-y-q4.gguf", 8);  // its head is missing: an ordinary model
  write_bytes(dir / "tavik-z.gguf", 9);  // no '-' after the id: its head would be "tavik-z.gguf-head.safetensors"
  write_bytes(dir / "tavik-z-head.safetensors", 1);
  // A link is listed under its own name with the size of its target, here 10 bytes; the dangling
  // one is skipped.
  fs::create_symlink(dir / "a.gguf", dir / "link.gguf");
  fs::create_symlink(dir / "gone", dir / "dangling.gguf");
  // The byte ff is not valid UTF-8, so the listing shows the replacement character (ef bf bd) in
  // its place. The listed name therefore differs from the name on disk.
  write_bytes(dir / "bad\xff.gguf", 4);

  const auto listed = local_ai_list_models(paths_);
  ASSERT_TRUE(listed) << listed.message();
  EXPECT_EQ(rec::write(*listed),
            R"([{"file":"B.gguf","sizeBytes":1},{"file":"a.gguf","sizeBytes":10},{"file":"ab.gguf","sizeBytes":2},)"
            R"({"file":"b.gguf","sizeBytes":20},{"file":")" "bad\xef\xbf\xbd" R"(.gguf","sizeBytes":4},)"
            R"({"file":"link.gguf","sizeBytes":10},{"file":"tavik-y-q4.gguf","sizeBytes":8},{"file":"tavik-z.gguf","sizeBytes":9}])");
}

TEST_F(StoreTest, EmptyStoreIsCreatedAndListsNothing) {
  // The fixture sets only the data folder, so the listing itself has to create the store.
  EXPECT_FALSE(fs::exists(root()));
  const auto listed = local_ai_list_models(paths_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(fs::is_directory(root()));
}

TEST_F(StoreTest, ListingAFolderThatCannotBeRead) {
  write_bytes(data_ / "plain-file", 1);
  // This function takes the folder as given; a plain file in its place makes the read fail with
  // the system's own text.
  const auto r = list_installed_models(data_ / "plain-file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "read models dir: Not a directory");
}

TEST_F(StoreTest, DeleteRemovesTheFileAndItsLeftovers) {
  const fs::path dir = *models_dir(paths_);
  write_bytes(dir / "m.gguf", 4);
  write_bytes(dir / "m.gguf.part", 4);
  write_bytes(dir / "m.gguf.part.validator", 4);
  write_bytes(dir / "other.gguf", 4);
  // With a null engine there is no loaded model to consider, and only the files are removed.
  ASSERT_TRUE(delete_model_task(paths_, nullptr, "m.gguf"));
  EXPECT_FALSE(fs::exists(dir / "m.gguf"));
  EXPECT_FALSE(fs::exists(dir / "m.gguf.part"));
  EXPECT_FALSE(fs::exists(dir / "m.gguf.part.validator"));
  EXPECT_TRUE(fs::exists(dir / "other.gguf"));

  // A file that is not there: still success, and the leftovers go.
  write_bytes(dir / "n.gguf.part", 4);
  write_bytes(dir / "n.gguf.part.validator", 4);
  ASSERT_TRUE(delete_model_task(paths_, nullptr, "n.gguf"));
  EXPECT_FALSE(fs::exists(dir / "n.gguf.part"));
  EXPECT_FALSE(fs::exists(dir / "n.gguf.part.validator"));
  // Deleting is repeatable: a name with neither a model nor leftovers still succeeds.
  EXPECT_TRUE(delete_model_task(paths_, nullptr, "never.gguf"));

  // A link goes; what it points at stays.
  fs::create_symlink(dir / "other.gguf", dir / "l.gguf");
  ASSERT_TRUE(delete_model_task(paths_, nullptr, "l.gguf"));
  // is_symlink looks at the link itself, whereas exists would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(dir / "l.gguf"));
  EXPECT_TRUE(fs::exists(dir / "other.gguf"));
}

TEST_F(StoreTest, DeleteRefusesBadNamesAndReportsFailures) {
  const fs::path dir = *models_dir(paths_);
  // From the store, "../../outside.gguf" leads exactly to this file, so the check below would
  // notice if the name were followed.
  write_bytes(data_ / "outside.gguf", 1);
  for (const char* name : {"../../outside.gguf", "/etc/passwd", "x.GGUF"})
    EXPECT_EQ(delete_model_task(paths_, nullptr, name).message(), std::string("invalid model file name: ") + name);
  EXPECT_TRUE(fs::exists(data_ / "outside.gguf"));

  // A folder with files in it cannot be removed as a model file; its leftovers then stay too.
  fs::create_directories(dir / "full.gguf" / "inside");
  write_bytes(dir / "full.gguf.part", 1);
  const auto r = delete_model_task(paths_, nullptr, "full.gguf");
  ASSERT_FALSE(r);
  // The model path is removed first and a failure there ends the task, which is why the .part file
  // is still present afterwards.
  EXPECT_EQ(r.message(), "delete failed: Directory not empty");
  EXPECT_TRUE(fs::exists(dir / "full.gguf.part"));
}

// Starts each test with a small model loaded in an engine of its own. The record of resident
// models is shared by the whole process, so it is cleaned up separately.
class LoadedModelTest : public StoreTest {
 protected:
  void SetUp() override {
    test::TinyGgufOptions o;
    o.n_layer = 1;
    o.n_embd = 32;
    o.n_head = 2;
    o.n_head_kv = 2;
    o.n_ff = 64;
    const fs::path dir = *models_dir(paths_);
    test::write_tiny_gguf(dir / "loaded.gguf", o);
    // Held until SetUp returns, then released, so that the tests and the delete task can take the
    // lock themselves.
    auto lock = engine_->lock();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(ensure_loaded(**lock, "loaded.gguf", dir / "loaded.gguf", 256, engine_).ok());
  }
  // Without this, a test that leaves its model loaded would leave the text slot marked as resident
  // for the next one.
  void TearDown() override { residency::residency_forget(residency::ResidencySlot::text); }

  bool text_slot_resident() const {
    for (const auto& r : residency::resident_models())
      if (r.slot == "text") return true;
    return false;
  }
  // Takes the engine lock itself, so the caller must not hold it, and the lock must not be
  // poisoned because the result is used unchecked.
  std::optional<std::string> loaded() {
    auto lock = engine_->lock();
    return (*lock)->loaded_key;
  }

  SharedEngine engine_ = make_shared_engine();
};

TEST_F(LoadedModelTest, DeletingTheLoadedModelUnloadsItFirst) {
  ASSERT_EQ(loaded(), "loaded.gguf");
  ASSERT_TRUE(text_slot_resident());
  write_bytes(root() / "other.gguf", 1);
  // Unloading depends on the name: deleting another model leaves both the engine's key and the
  // resident entry alone.
  ASSERT_TRUE(delete_model_task(paths_, engine_.get(), "other.gguf"));
  EXPECT_EQ(loaded(), "loaded.gguf");
  EXPECT_TRUE(text_slot_resident());

  ASSERT_TRUE(delete_model_task(paths_, engine_.get(), "loaded.gguf"));
  // The key and the resident entry must go together; otherwise the memory accounting would still
  // show a model the engine no longer has.
  EXPECT_EQ(loaded(), std::nullopt);
  EXPECT_FALSE(text_slot_resident());
  EXPECT_FALSE(fs::exists(root() / "loaded.gguf"));
}

TEST_F(LoadedModelTest, PoisonedEngineLockIsPassedOver) {
  // A poisoned lock cannot be used to unload the model, yet the file must still be deletable.
  engine_->poison();
  ASSERT_TRUE(delete_model_task(paths_, engine_.get(), "loaded.gguf"));
  EXPECT_FALSE(fs::exists(root() / "loaded.gguf"));
  // Needed before loaded(), which relies on a usable lock. The key is still set afterwards,
  // showing that the unload was skipped and not merely hidden.
  engine_->clear_poison();
  EXPECT_EQ(loaded(), "loaded.gguf");
}

TEST_F(StoreTest, ModelInfo) {
  const fs::path dir = *models_dir(paths_);
  test::GgufBuilder b;
  // Each head is 256 / 8 = 32 wide. With fewer kv heads than heads, the result shows that the
  // cache size follows the 2 kv heads and not the 8.
  test::add_llama_header(b, {.layers = 4, .embd = 256, .heads = 8, .kv_heads = 2, .ff = 512, .ctx = 32768, .vocab = 64});
  const uint64_t size = b.write(dir / "m.gguf");
  const auto info = local_ai_model_info(paths_, "m.gguf");
  ASSERT_TRUE(info) << info.message();
  // 2 kv heads x 4 layers x (2 x 32 + 2 x 32) = 1024 bytes per token; the cache is planned for 8192 tokens.
  EXPECT_EQ(rec::write(*info), R"({"file":"m.gguf","fileBytes":)" + std::to_string(size) +
                                   R"(,"nLayers":4,"nCtxTrain":32768,"architecture":"llama","kvBytesPerToken":1024,)"
                                   R"("plan":{"nGpuLayers":0,"nLayers":4,"fullyOffloaded":false,"accelerator":null,)"
                                   R"("vramFreeBytes":0}})");
}

TEST_F(StoreTest, ModelInfoRefusals) {
  const fs::path dir = *models_dir(paths_);
  // One hundred 'x' bytes do not start with the GGUF magic, so the header is refused at once.
  write_bytes(dir / "text.gguf", 100);
  // A claimed count of 2^40 entries could not fit in 2^32 bytes even at one byte each, so the
  // header has to be refused.
  test::RawGguf().head(0, 1ull << 40).write(dir / "lie.gguf", 1ull << 32);
  EXPECT_EQ(local_ai_model_info(paths_, "../m.gguf").message(), "invalid model file name: ../m.gguf");
  EXPECT_EQ(local_ai_model_info(paths_, "absent.gguf").message(), "model file not installed: absent.gguf");
  EXPECT_EQ(local_ai_model_info(paths_, "text.gguf").message(), "could not read GGUF header: text.gguf");
  EXPECT_EQ(local_ai_model_info(paths_, "lie.gguf").message(), "could not read GGUF header: lie.gguf");
}

TEST_F(StoreTest, ModelInfoOfAModelTooLargeForThisMachine) {
  const fs::path dir = *models_dir(paths_);
  test::GgufBuilder b;
  // The architecture and layer count are enough for a header that can be planned, so the refusal
  // below comes from the file's size.
  b.str("general.architecture", "llama").u32("llama.block_count", 2);
  b.write(dir / "huge.gguf");
  // Twice the installed memory is too much on whatever machine runs the test. Extending a file
  // this way normally leaves a hole, so little disk space is used.
  fs::resize_file(dir / "huge.gguf", hardware::system_memory().total * 2);
  const auto refused = local_ai_model_info(paths_, "huge.gguf");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message().rfind("not enough memory: this model needs about ", 0), 0u) << refused.message();

  ASSERT_TRUE(residency::local_ai_set_memory_limits(false));
  const auto allowed = local_ai_model_info(paths_, "huge.gguf");
  // The limits are switched back on before the result is checked, so a failed assertion cannot
  // leave them off for later tests.
  ASSERT_TRUE(residency::local_ai_set_memory_limits(true));
  ASSERT_TRUE(allowed) << allowed.message();
  EXPECT_EQ(allowed->plan.n_layers, 2u);
}

TEST_F(StoreTest, EngineServicesUseThePlanner) {
  // Created before the install below, because the engine services are shared by the process and
  // the change should end with this test.
  ScopedEngineServices restore(default_engine_services());
  install_engine_services();
  const fs::path dir = *models_dir(paths_);
  // The engine's planner never hands a lying header to llama.cpp's own reader.
  test::RawGguf().head(0, 1).str("x").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_INT64).u64((1ull << 29) - 8)
      .write(dir / "lie.gguf", 4ull << 30);
  // The header claims 2^29 - 8 entries of 8 bytes, which is 2^32 - 64 bytes and just below the
  // 2^32 given as the file size. Comparing the array with the file size is therefore not enough to
  // refuse it.
  EXPECT_FALSE(engine_services().read_model_facts(dir / "lie.gguf"));
  // The planner is given a path, so its message shows the full path where local_ai_model_info
  // shows the bare name.
  EXPECT_EQ(engine_services().plan_load(dir / "lie.gguf", 0).message(),
            "could not read GGUF header: " + (dir / "lie.gguf").string());

  test::GgufBuilder b;
  b.str("general.architecture", "llama").u32("llama.block_count", 3);
  b.write(dir / "big.gguf");
  fs::resize_file(dir / "big.gguf", hardware::system_memory().total * 2);
  // The planner applies the same memory limit as the model-info command, and the same switch lifts
  // it.
  EXPECT_FALSE(engine_services().plan_load(dir / "big.gguf", 0));
  ASSERT_TRUE(residency::local_ai_set_memory_limits(false));
  const auto plan = engine_services().plan_load(dir / "big.gguf", 0);
  ASSERT_TRUE(residency::local_ai_set_memory_limits(true));
  ASSERT_TRUE(plan);
  // The layer count comes from the header, so lifting the limit still gives a plan for the real
  // model.
  EXPECT_EQ(plan->n_layers, 3u);
}

}  // namespace
}  // namespace qm::local_ai
