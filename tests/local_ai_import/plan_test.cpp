// Planning an import: every rule of the request is checked before anything is written.
#include "local_ai/import/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "local_ai_custom_files/fixture.h"

namespace qm::local_ai::model_import {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Each test works in a fresh temporary directory holding two siblings: the folder the user would
// have chosen and the store the model would go to. Tests put files into the first, build a request
// with request(), and either inspect the returned plan or hand the request to error() for its
// refusal text.
class Plan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The paths are made canonical first, because the planner resolves links and the tests compare
    // its paths for exact equality. A temporary directory reached through a link would otherwise
    // make right answers look wrong.
    src_ = fs::canonical(dir_.path()) / "src";
    root_ = fs::canonical(dir_.path()) / "store";
    fs::create_directories(src_);
    fs::create_directories(root_);
  }
  // The default content is one byte rather than none, since an empty file is refused in its own
  // right and would hide the rule a test is after.
  fs::path put(const std::string& name, const std::string& bytes = "x") {
    test::write_file(src_ / name, bytes);
    return src_ / name;
  }
  // A sparse file of `size` bytes.
  void put_sized(const std::string& name, uint64_t size) {
    put(name, "");
    // Growing the empty file sets its reported size without writing the content, so a case just
    // over 64 MiB stays quick.
    fs::resize_file(src_ / name, size);
  }
  // An empty source stands for the folder src_. A test that wants a single chosen file passes that
  // file's full path instead, and one that needs another id overwrites it on the returned request.
  ImportRequest request(ModelRuntime runtime, std::vector<ImportFile> files, std::string source = {}) {
    ImportRequest r;
    r.runtime = runtime;
    r.id = "custom-m";
    r.source = source.empty() ? src_.string() : source;
    r.files = std::move(files);
    return r;
  }
  // Expects the plan to fail and returns its message. If planning succeeds, the expectation is
  // recorded as failed and the empty string comes back, so the caller's comparison fails too and
  // message() is not read from a success.
  std::string error(const ImportRequest& r) {
    auto plan = plan_import(root_, r);
    EXPECT_FALSE(plan);
    return plan ? "" : plan.message();
  }

  test::TempDir dir_{"qm-import-plan"};
  fs::path src_;
  fs::path root_;
};

TEST_F(Plan, AFolderModel) {
  put("Weights.SAFETENSORS", "12345");
  put("config.json", "{}");
  // After trimming, the first checksum is 6 letters plus 58 zeros, which makes the required 64
  // characters, and it is expected back in lower case. The second is three spaces, which counts as
  // no checksum rather than a malformed one.
  auto r = request(ModelRuntime::stt, {{"Weights.SAFETENSORS", "model.safetensors", " ABCDEF" + std::string(58, '0') + "\t\n"},
                                       {"config.json", "config.json", "   "}});
  auto plan = plan_import(root_, r);
  ASSERT_TRUE(plan) << plan.message();
  EXPECT_TRUE(plan->own_folder);
  EXPECT_EQ(plan->folder, root_ / "custom-m");
  ASSERT_EQ(plan->files.size(), 2u);
  EXPECT_EQ(plan->files[0].source, src_ / "Weights.SAFETENSORS");
  // The destination takes its name from the second field of the entry, while the source keeps the
  // name found on disk.
  EXPECT_EQ(plan->files[0].destination, root_ / "custom-m" / "model.safetensors");
  EXPECT_EQ(plan->files[0].size, 5u);
  EXPECT_EQ(plan->files[0].sha256, "abcdef" + std::string(58, '0'));
  EXPECT_EQ(plan->files[1].sha256, std::nullopt);  // blank: no check
  EXPECT_FALSE(fs::exists(root_ / "custom-m"));     // nothing written
}

TEST_F(Plan, ATextModelGoesToTheRootItself) {
  put("model.gguf");
  // The source is the file itself here. Text models share the root, so the id custom-m appears
  // nowhere in the destination and own_folder is false; a caller must not treat that folder as
  // belonging to this model.
  auto plan = plan_import(root_, request(ModelRuntime::text, {{"model.gguf", "my-model.gguf", std::nullopt}}, (src_ / "model.gguf").string()));
  ASSERT_TRUE(plan) << plan.message();
  EXPECT_FALSE(plan->own_folder);
  EXPECT_EQ(plan->folder, root_);
  EXPECT_EQ(plan->files[0].destination, root_ / "my-model.gguf");
}

TEST_F(Plan, FileCounts) {
  std::vector<ImportFile> files;
  for (int i = 0; i < 65; ++i) {
    put("f" + std::to_string(i) + ".bin");
    files.push_back({"f" + std::to_string(i) + ".bin", "f" + std::to_string(i) + ".bin", std::nullopt});
  }
  // The request takes a copy of the list, so dropping one entry afterwards gives the 64-file
  // request without changing this one. Together they pin the limit from both sides: 65 is refused,
  // 64 passes.
  auto r65 = request(ModelRuntime::media, files);
  EXPECT_EQ(error(r65), "a model can have at most 64 files");
  files.pop_back();
  auto plan = plan_import(root_, request(ModelRuntime::media, files));
  ASSERT_TRUE(plan) << plan.message();
  EXPECT_EQ(plan->files.size(), 64u);
  EXPECT_EQ(error(request(ModelRuntime::media, {})), "choose at least one file");
}

TEST_F(Plan, Refusals) {
  put("model.gguf");
  put("w.bin");
  put("w2.bin");
  put("SD.SAFETENSORS");
  put("empty.bin", "");
  put("noext", "x");
  // One byte over 64 MiB, the smallest size that is too large for a .json file.
  put_sized("big.json", (64ull << 20) + 1);
  // Two kinds of clash are prepared: a folder named after an id, for models with their own folder,
  // and a file in the root, for text models.
  fs::create_directories(root_ / "custom-taken");
  test::write_file(root_ / "present.gguf", "x");
  using R = ModelRuntime;
  struct Case {
    ModelRuntime runtime;
    std::vector<ImportFile> files;
    std::string error;
    // The default lets a row leave the id out unless the id is what it tests.
    std::string id = "custom-m";
  };
  const std::string bad_hex = "a sha256 must be 64 hex characters";
  // A row should break a single rule, because the exact message is what shows which check
  // answered. The checksum rows surround the valid form: 63 and 65 characters have the wrong
  // length, and 64 times g has the right length but is not hex.
  const std::vector<Case> cases = {
      {R::text, {{"model.gguf", "a.gguf", {}}}, "invalid custom model id: model-m", "model-m"},
      {R::text, {{"model.gguf", "a.gguf", {}}, {"model.gguf", "b.gguf", {}}}, "a text model is one .gguf file"},
      {R::text, {{"w.bin", "w.bin", {}}}, "a text model is one .gguf file"},
      {R::text, {{"model.gguf", "present.gguf", {}}}, "present.gguf is already on this device"},
      {R::stt, {{"model.gguf", "a.gguf", {}}}, "a model with this id is already on this device", "custom-taken"},
      {R::stt, {{"model.gguf", "../a.gguf", {}}}, "invalid model file name: ../a.gguf"},
      {R::stt, {{"model.gguf", "notes.txt", {}}},
       "notes.txt: only .gguf, .safetensors, .json and PyTorch checkpoint files can be imported"},
      {R::stt, {{"w.bin", "w.gguf", {}}}, "w.bin and w.gguf are different kinds of file"},
      {R::stt, {{"noext", "w.bin", {}}}, "noext and w.bin are different kinds of file"},
      {R::stt, {{"w.bin", "w.bin", {}}, {"w2.bin", "w.bin", {}}}, "w.bin is listed twice"},
      {R::stt, {{"empty.bin", "e.bin", {}}}, "empty.bin is empty"},
      {R::stt, {{"big.json", "config.json", {}}}, "big.json is too large"},
      {R::stt, {{"gone.bin", "g.bin", {}}}, "can't reach gone.bin: No such file or directory"},
      {R::stt, {{"../src/w.bin", "g.bin", {}}}, "refused: ../src/w.bin is not a file name in the chosen folder"},
      {R::stt, {{"w.bin", "w.bin", std::string(63, 'a')}}, bad_hex},
      {R::stt, {{"w.bin", "w.bin", std::string(64, 'g')}}, bad_hex},
      {R::stt, {{"w.bin", "w.bin", std::string(65, 'a')}}, bad_hex},
      {R::files, {{"w.bin", "sub/w.bin", {}}}, "sub/w.bin: an import keeps each file at the top of the model's folder"},
      {R::files, {{"w.bin", "../w.bin", {}}}, "invalid file path: ../w.bin"},
      {R::files, {{"w.bin", ".w.bin", {}}}, "invalid file path: .w.bin"},
  };
  for (const auto& c : cases) {
    auto r = request(c.runtime, c.files);
    r.id = c.id;
    EXPECT_EQ(error(r), c.error);
  }
}

TEST_F(Plan, KindsCompareWithoutCaseAndSizesUpToTheirLimit) {
  put("SD.SAFETENSORS");
  // The same size that gets a .json refused is accepted for a .gguf, so the limit depends on the
  // kind of file. The next file is exactly 64 MiB, 67108864 bytes, and passes: the limit itself is
  // still allowed.
  put_sized("big.gguf", (64ull << 20) + 1);
  put_sized("limit.json", 64ull << 20);
  auto plan = plan_import(root_, request(ModelRuntime::media, {{"SD.SAFETENSORS", "sd.safetensors", std::nullopt},
                                                               {"big.gguf", "big.gguf", std::nullopt},
                                                               {"limit.json", "limit.json", std::nullopt}}));
  ASSERT_TRUE(plan) << plan.message();
  EXPECT_EQ(plan->files[1].size, (64ull << 20) + 1);
  // The "files" runtime keeps any extension the path rule allows.
  put("tokenizer.model");
  auto files = plan_import(root_, request(ModelRuntime::files, {{"tokenizer.model", "tokenizer.model", std::nullopt}}));
  ASSERT_TRUE(files) << files.message();
  EXPECT_EQ(files->folder, root_ / "custom-m");
}

TEST_F(Plan, AChosenFileAllowsOnlyItself) {
  put("model.gguf");
  put("other.gguf");
  // other.gguf exists right beside the chosen file, so the refusal comes from the choice and not
  // from a missing file.
  auto r = request(ModelRuntime::media, {{"other.gguf", "other.gguf", std::nullopt}}, (src_ / "model.gguf").string());
  EXPECT_EQ(error(r), "refused: only model.gguf was chosen");
  EXPECT_EQ(error(request(ModelRuntime::media, {{"a.gguf", "a.gguf", std::nullopt}}, "relative/model.gguf")),
            "the chosen path must be absolute");
}

TEST_F(Plan, LinksLeadingOutAreRefused) {
  test::write_file(dir_ / "outside.gguf", "secret");
  // The link's own name is a plain name in the chosen folder and passes any check on the text. The
  // planner has to follow it to find that the target lies one level above.
  fs::create_symlink(dir_ / "outside.gguf", src_ / "escape.gguf");
  EXPECT_EQ(error(request(ModelRuntime::media, {{"escape.gguf", "e.gguf", std::nullopt}})),
            "refused: escape.gguf leads outside the chosen folder");
}

}  // namespace
}  // namespace qm::local_ai::model_import
