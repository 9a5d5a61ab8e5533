/*
 * Checks how Python interpreters are found, ordered and told apart, using fake installations in
 * temporary folders so that the expected paths are known in full. The first tests take the helpers
 * one at a time: comparing paths, listing a folder, picking the interpreter of one folder and
 * deciding its identity. The last two fill a SearchEnv by hand and run the whole search, where the
 * order of places and the removal of duplicates show together.
 */
#include <gtest/gtest.h>

#include "python_env/discovery.h"
#include "tests/python_env/fakes.h"

namespace qm::python_env {
namespace {

using testing::fake_python;
using testing::write_text;

TEST(PythonDiscovery, ComponentEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Repeated slashes, "." and a trailing slash make no difference. ".." is kept because, with
  // symbolic links, the parent of a folder need not be the one its text suggests.
  const Case cases[] = {
      {"/usr/bin/python3", "/usr/bin/python3", true},
      {"/usr//bin/python3", "/usr/bin/python3", true},
      {"/usr/bin/./python3", "/usr/bin/python3", true},
      {"/opt/env/", "/opt/env", true},
      {"/usr/bin/Python3", "/usr/bin/python3", false},  // letter case matters
      {"/usr/lib/../bin/python3", "/usr/bin/python3", false},  // ".." is not resolved
      {"usr/bin/python3", "/usr/bin/python3", false},  // relative is not absolute
  };
  for (const Case& c : cases) EXPECT_EQ(same_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(PythonDiscovery, FolderListingIsDescendingByName) {
  test::TempDir dir("qm-python-list");
  for (const char* name : {"Python39", "Python313", "Python312", "python313"}) fs::create_directories(dir / name);
  write_text(dir / "afile", "x");
  // Names compare as text, not as versions: lower case sorts above upper case, and Python39 comes
  // before Python313 because 9 is greater than 3. Plain files are listed too.
  std::vector<fs::path> expected = {dir / "python313", dir / "afile", dir / "Python39", dir / "Python313",
                                    dir / "Python312"};
  EXPECT_EQ(list_folder_desc(dir.path()), expected);
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list_folder_desc(dir / "missing").empty());
}

TEST(PythonDiscovery, InterpreterInTakesTheFirstOfItsCandidates) {
  test::TempDir dir("qm-python-in");
  EXPECT_FALSE(interpreter_in(dir.path()));
  // The candidates are created from the lowest rank to the highest, so each new one must displace
  // the previous answer.
  fake_python(dir / "venv/bin/python3", "/v");
  EXPECT_EQ(interpreter_in(dir.path()), dir / "venv/bin/python3");
  fake_python(dir / ".venv/bin/python3", "/v");
  EXPECT_EQ(interpreter_in(dir.path()), dir / ".venv/bin/python3");
  fake_python(dir / "bin/python3", "/v");
  EXPECT_EQ(interpreter_in(dir.path()), dir / "bin/python3");
  fake_python(dir / "python3", "/v");
  EXPECT_EQ(interpreter_in(dir.path()), dir / "python3");
  // A folder named like the interpreter is not an interpreter.
  test::TempDir other("qm-python-in2");
  fs::create_directories(other / "python3");
  EXPECT_FALSE(interpreter_in(other.path()));
}

TEST(PythonDiscovery, IdentityOfAVirtualEnvironmentIsItsRoot) {
  test::TempDir dir("qm-python-id");
  fake_python(dir / "env/bin/python3", "/env");
  // The target is relative to the link's own folder, so it means the python3 beside it.
  fs::create_symlink("python3", dir / "env/bin/python");
  // Without "pyvenv.cfg" the link is resolved.
  EXPECT_EQ(interpreter_identity(dir / "env/bin/python"), fs::canonical(dir / "env/bin/python3"));
  // With this file two levels above the interpreter, both names in bin stand for the same
  // environment.
  write_text(dir / "env/pyvenv.cfg", "home = /usr/bin\n");
  EXPECT_EQ(interpreter_identity(dir / "env/bin/python3"), dir / "env");
  EXPECT_EQ(interpreter_identity(dir / "env/bin/python"), dir / "env");
  // A path that cannot be resolved is its own identity.
  EXPECT_EQ(interpreter_identity(dir / "missing/bin/python3"), dir / "missing/bin/python3");
}

TEST(PythonDiscovery, FindsEveryPlaceInOrderWithoutDuplicates) {
  test::TempDir root("qm-python-find");
  const fs::path home = root / "home";
  const fs::path bin = root / "bin";
  fake_python(bin / "python3", "/sys");
  fs::create_symlink("python3", bin / "python3.12");  // the same file under its versioned name
  fake_python(bin / "python3.11", "/sys311");
  fake_python(bin / "python3.9", "/sys39");
  fake_python(bin / "python3-config", "/no");  // not an interpreter name
  fake_python(bin / "python3.11-dbg", "/no");
  fake_python(root / "data/uv/python/cpython-3.12.4-linux/bin/python3", "/uv");
  fake_python(home / ".pyenv/versions/3.11.9/bin/python3", "/pyenv311");
  fake_python(home / ".pyenv/versions/3.12.1/bin/python3", "/pyenv312");
  // A version folder without an interpreter adds nothing to the result.
  fs::create_directories(home / ".pyenv/versions/empty");
  fake_python(home / ".virtualenvs/work/bin/python3", "/work");
  // An empty file is enough to mark the environment, and the search still reports the
  // interpreter's path, not the root.
  write_text(home / ".virtualenvs/work/pyvenv.cfg", "");
  fake_python(home / "miniconda3/bin/python3", "/conda");
  fake_python(home / "miniconda3/envs/a/bin/python3", "/conda-a");
  fake_python(home / "miniconda3/envs/b/bin/python3", "/conda-b");
  fake_python(root / "opt/anaconda3/bin/python3", "/ana");
  // A second route to a pyenv interpreter: found first on PATH, the pyenv path is then the same one.
  fs::create_directories(root / "bin2");
  fs::create_symlink(home / ".pyenv/versions/3.12.1/bin/python3", root / "bin2/python3");

  SearchEnv env;
  // The empty entry between the two colons and the missing folder are both passed over.
  env.path = bin.string() + "::" + (root / "missing").string() + ":" + (root / "bin2").string();
  env.home = home.string();
  env.xdg_data_home = (root / "data").string();
  env.system_bins = {bin};  // listed again: nothing new
  env.system_conda_parents = {root / "opt"};

  // The first route to an interpreter keeps its place and later ones are dropped: python3.12 is a
  // link to python3, and pyenv's 3.12.1 was already reached through bin2. Environment b comes
  // before a because folders are taken in descending order of name.
  std::vector<fs::path> expected = {
      bin / "python3",
      bin / "python3.9",
      bin / "python3.11",
      root / "bin2/python3",
      root / "data/uv/python/cpython-3.12.4-linux/bin/python3",
      home / ".pyenv/versions/3.11.9/bin/python3",
      home / ".virtualenvs/work/bin/python3",
      home / "miniconda3/bin/python3",
      home / "miniconda3/envs/b/bin/python3",
      home / "miniconda3/envs/a/bin/python3",
      root / "opt/anaconda3/bin/python3",
  };
  EXPECT_EQ(find_interpreters(env), expected);
}

TEST(PythonDiscovery, UvDefaultsUnderTheHomeFolder) {
  test::TempDir root("qm-python-uv");
  fake_python(root / ".local/share/uv/python/cpython-3.13.0/bin/python3", "/uv");
  SearchEnv env;
  env.home = root.path().string();
  // The system lists are cleared so that interpreters installed on the machine stay out of the
  // result. xdg_data_home is left unset, which makes the search use .local/share under the home
  // folder.
  env.system_bins = {};
  env.system_conda_parents = {};
  EXPECT_EQ(find_interpreters(env), std::vector<fs::path>{root / ".local/share/uv/python/cpython-3.13.0/bin/python3"});
}

}  // namespace
}  // namespace qm::python_env
