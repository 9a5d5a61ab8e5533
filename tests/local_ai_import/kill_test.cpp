// An import killed (SIGKILL, at a random moment) in a child process, then run again at once: the
// second import succeeds every time, and the model is whole. The child is this test binary running
// ImportKilled.DISABLED_Child.
#include <gtest/gtest.h>


#include <chrono>
#include <cstdlib>
#include <random>

#include "local_ai/download/sha256.h"
#include "local_ai/import/commands.h"
#include "local_ai_custom_files/fixture.h"
#include "local_ai_import/pattern_bytes.h"
#include "support/kill_child.h"

namespace qm::local_ai::model_import {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kDirVariable = "QM_IMPORT_KILL_DIR";
constexpr const char* kRuntimeVariable = "QM_IMPORT_KILL_RUNTIME";

ImportRequest request_for(const fs::path& src, ModelRuntime runtime) {
  ImportRequest r;
  r.runtime = runtime;
  r.id = "custom-killed";
  r.source = src.string();
  if (runtime == ModelRuntime::text) {
    r.source = (src / "model.gguf").string();  // a text model is chosen as its file
    r.files = {{"model.gguf", "model.gguf", std::nullopt}};
  } else {
    r.files = {{"a.bin", "a.bin", std::nullopt}, {"b.bin", "b.bin", std::nullopt}, {"c.json", "c.json", std::nullopt}};
  }
  return r;
}

Result<std::vector<ImportedFile>> import_once(const fs::path& src, ModelRuntime runtime) {
  const ImportRequest request = request_for(src, runtime);
  PickedImportPath picked;
  if (auto remembered = picked.remember(request.source); !remembered) return remembered.error();
  download::DownloadRegistry registry{"download registry"};
  CopyOptions options;
  options.buffer_bytes = 64 * 1024;  // many steps to be killed between
  return local_ai_import_model(shell::PathResolver(), registry, picked, request, {}, options);
}

TEST(ImportKilled, DISABLED_Child) {
  const char* dir = std::getenv(kDirVariable);
  ASSERT_NE(dir, nullptr);
  test::DataHome home(fs::path(dir) / "data");
  const auto runtime = std::string(std::getenv(kRuntimeVariable)) == "text" ? ModelRuntime::text : ModelRuntime::media;
  test::write_file(fs::path(dir) / "ready", "");  // the parent's clock starts here
  (void)import_once(fs::path(dir) / "src", runtime);
}

TEST(ImportKilled, ImportedAgainAtOnceAfterAKillAtARandomMoment) {
  test::TempDir tmp("qm-import-kill");
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path src = dir / "src";
  test::DataHome home(dir / "data");
  const std::map<std::string, std::string> files = {{"a.bin", test::pattern_bytes(3 << 20, 'a')},
                                                    {"b.bin", test::pattern_bytes(2 << 20, 'b')},
                                                    {"c.json", test::pattern_bytes(1 << 20, 'c')},
                                                    {"model.gguf", test::pattern_bytes(4 << 20, 'm')}};
  for (const auto& [name, bytes] : files) test::write_file(src / name, bytes);
  const auto model_files = [&](ModelRuntime runtime) {
    std::vector<std::pair<fs::path, std::string>> out;
    if (runtime == ModelRuntime::text) {
      out.push_back({home.store() / "model.gguf", files.at("model.gguf")});
    } else {
      for (const char* name : {"a.bin", "b.bin", "c.json"})
        out.push_back({home.store() / "media" / "custom-killed" / name, files.at(name)});
    }
    return out;
  };
  const auto remove_model = [&](ModelRuntime runtime) {
    for (const auto& [path, bytes] : model_files(runtime)) fs::remove(path);
    fs::remove(home.store() / "media" / "custom-killed");
  };

  // How long one import takes here, to spread the kills over it.
  const auto started = Clock::now();
  ASSERT_TRUE(import_once(src, ModelRuntime::media));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  remove_model(ModelRuntime::media);

  std::mt19937 random(std::random_device{}());
  int killed = 0;
  for (int round = 0; round < 16; ++round) {
    const ModelRuntime runtime = round % 3 == 2 ? ModelRuntime::text : ModelRuntime::media;
    SCOPED_TRACE("round " + std::to_string(round));
    ::setenv(kDirVariable, dir.c_str(), 1);
    ::setenv(kRuntimeVariable, runtime == ModelRuntime::text ? "text" : "media", 1);
    // Once the child is about to import, the kill lands anywhere in it (or just after it).
    std::uniform_int_distribution<long> delay(0, took.count() * 5 / 4);
    const auto child = test::kill_child_after("ImportKilled.DISABLED_Child", dir / "ready",
                                              std::chrono::microseconds(delay(random)));
    ::unsetenv(kDirVariable);
    ::unsetenv(kRuntimeVariable);
    ASSERT_EQ(child.error, "");
    const int status = child.status;
    if (WIFSIGNALED(status)) {
      ++killed;
      // At once, with whatever the killed import left.
      auto again = import_once(src, runtime);
      if (!again) {
        SCOPED_TRACE(again.message());
        // A kill after the last rename leaves a whole model: then it is already there, whole.
        ASSERT_EQ(again.message(), runtime == ModelRuntime::text ? "model.gguf is already on this device"
                                                                 : "a model with this id is already on this device");
      }
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (const auto& [path, bytes] : model_files(runtime)) ASSERT_TRUE(test::read_file(path) == bytes) << path;
    remove_model(runtime);
    // Nothing else is left in the store.
    for (const auto& entry : fs::recursive_directory_iterator(home.store()))
      EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
  RecordProperty("killed", killed);
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace qm::local_ai::model_import
