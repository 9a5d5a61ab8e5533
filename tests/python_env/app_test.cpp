// The application-handle forms: the file lives in the configuration folder the path resolver gives.
// (That folder always resolves here, falling back to the account's home folder; the unresolvable
// case is covered by the forms that take the file's path.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include "python_env/registry.h"
#include "core/paths.h"
#include "shell/fixture.h"
#include "tests/python_env/fakes.h"

namespace qm::python_env {
namespace {

using testing::fake_python;
namespace mi = local_ai::model_import;

class FolderPicker : public mi::FileDialogs {
 public:
  explicit FolderPicker(fs::path folder) : folder_(std::move(folder)) {}
  mi::Picked pick_file(const mi::PickOptions&) override { return fail("not expected"); }
  mi::Picked pick_folder(const mi::PickOptions&) override { return std::optional<fs::path>(folder_); }

 private:
  fs::path folder_;
};

TEST(PythonRegistryApp, UsesTheConfigurationFolder) {
  test::TempDir dir("qm-python-app");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  auto harness = shell::testing::build(shell::Builder());
  shell::App& app = *harness.app;

  const fs::path file = dir / "config" / qm::kIdentifier / "python.json";
  EXPECT_EQ(interpreters_path(app), file);
  const fs::path python = fake_python(dir / "env/bin/python3", "/env");
  FolderPicker picker(dir / "env");
  auto added = python_add(app, picker, "Pick");
  ASSERT_TRUE(added) << added.message();
  ASSERT_TRUE(added->has_value());
  EXPECT_EQ(load_added_interpreters(app), std::vector<std::string>{python.string()});
  EXPECT_TRUE(is_known_interpreter(app, python.string()));
  EXPECT_FALSE(is_known_interpreter(app, (dir / "elsewhere/bin/python3").string()));

  PythonReport report = python_scan(app);
  ASSERT_FALSE(report.interpreters.empty());
  EXPECT_EQ(report.interpreters[0].path, python.string());
  EXPECT_TRUE(report.interpreters[0].added);

  ASSERT_TRUE(python_remove(app, python.string()));
  EXPECT_TRUE(load_added_interpreters(app).empty());
  EXPECT_FALSE(is_known_interpreter(app, python.string()));
}

}  // namespace
}  // namespace qm::python_env
