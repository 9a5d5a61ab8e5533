/*
 * Exercises the saved list of added interpreters and what is built on it: adding through a folder
 * picker, removing, deciding whether a path is known, and scanning. Picker, list file and, where a
 * search is made, the search environment are all passed in, so the tests steer them without
 * touching the user's own settings. Fake interpreters report a prefix chosen by the test, which
 * shows which script was run and which entries count as the same environment.
 */
#include <gtest/gtest.h>

#include <thread>

#include "python_env/registry.h"
#include "tests/python_env/fakes.h"

namespace qm::python_env {
namespace {

using testing::fake_python;
using testing::read_text;
using testing::write_script;
using testing::write_text;
namespace mi = local_ai::model_import;

// A picker that answers with what the test set, and remembers the title it was shown with.
class ScriptedDialogs : public mi::FileDialogs {
 public:
  explicit ScriptedDialogs(mi::Picked answer) : answer_(std::move(answer)) {}
  // Adding must ask for a folder; a call to the file picker would surface as this error.
  mi::Picked pick_file(const mi::PickOptions&) override { return fail("not expected"); }
  mi::Picked pick_folder(const mi::PickOptions& options) override {
    title = options.title;
    return answer_;
  }
  // Stays empty until pick_folder runs, so comparing it also proves that the picker was shown.
  std::optional<std::string> title;

 private:
  mi::Picked answer_;
};

// Nothing found on disk unless a test puts it there.
SearchEnv empty_env() {
  // The built-in system folders are cleared as well as home and PATH; otherwise this machine's own
  // interpreters would turn up in the results.
  SearchEnv env;
  env.home = "/nonexistent-home-for-tests";
  env.path = "";
  env.system_bins = {};
  env.system_conda_parents = {};
  return env;
}

TEST(PythonRegistry, FileIsPrettyAndRoundTrips) {
  test::TempDir dir("qm-python-reg");
  // Neither "config" nor "sub" exists yet, so saving has to create the folders on the way.
  const fs::path file = dir / "config/sub/python.json";
  ASSERT_TRUE(save_added_interpreters(file, {"/a/bin/python3", "/b/python3", "/a/bin/python3"}));
  // Order and duplicates are kept as given, and there is no newline at the end of the file.
  EXPECT_EQ(read_text(file), "{\n  \"added\": [\n    \"/a/bin/python3\",\n    \"/b/python3\",\n    \"/a/bin/python3\"\n  ]\n}");
  EXPECT_EQ(load_added_interpreters(file), (std::vector<std::string>{"/a/bin/python3", "/b/python3", "/a/bin/python3"}));
  ASSERT_TRUE(save_added_interpreters(file, {}));
  EXPECT_TRUE(load_added_interpreters(file).empty());
}

TEST(PythonRegistry, UnreadableFilesAreAnEmptyList) {
  test::TempDir dir("qm-python-reg-bad");
  const fs::path file = dir / "python.json";
  EXPECT_TRUE(load_added_interpreters(file).empty());
  EXPECT_TRUE(load_added_interpreters(std::nullopt).empty());
  // Valid JSON of the wrong shape counts the same as broken JSON. One entry that is not a string,
  // as in [1], empties the whole list.
  for (const char* text : {"not json", "{}", "{\"added\": \"/x\"}", "{\"added\": [1]}", "[]", ""}) {
    write_text(file, text);
    EXPECT_TRUE(load_added_interpreters(file).empty()) << text;
  }
  // Other keys in the file do not get in the way of reading.
  write_text(file, "{\"other\": 1, \"added\": [\"/x\"]}");
  EXPECT_EQ(load_added_interpreters(file), std::vector<std::string>{"/x"});
}

TEST(PythonRegistry, SaveFailures) {
  test::TempDir dir("qm-python-reg-fail");
  EXPECT_EQ(save_added_interpreters(std::nullopt, {"/x"}).message(), "no config folder");

  const fs::path file = dir / "python.json";
  write_text(file, "{\"added\": [\"/kept\"]}");
  // The byte 0xff cannot occur in UTF-8. The save fails before the file is touched, so the old
  // list survives byte for byte.
  EXPECT_EQ(save_added_interpreters(file, {"/bad\xff"}).message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_text(file), "{\"added\": [\"/kept\"]}");

  write_text(dir / "blocker", "a file where a folder should be");
  // The parent of the target is a regular file, so no folder can be made there. The message's
  // wording is left open and only checked for being present.
  auto blocked = save_added_interpreters(dir / "blocker/python.json", {"/x"});
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.message().empty());
}

TEST(PythonRegistry, AddPicksProbesAndRemembers) {
  test::TempDir dir("qm-python-add");
  const fs::path file = dir / "config/python.json";
  fake_python(dir / "proj/venv/bin/python3", "/proj/venv");
  fake_python(dir / "proj/python3", "/proj");  // the top-level interpreter wins over venv

  ScriptedDialogs dialogs(std::optional<fs::path>(dir / "proj"));
  // The result has two layers: the outer one fails on an error, the inner one is empty when the
  // user cancels.
  auto added = python_add(dialogs, file, "Choose Python");
  ASSERT_TRUE(added) << added.message();
  ASSERT_TRUE(added->has_value());
  EXPECT_EQ(dialogs.title, "Choose Python");
  // The probe itself leaves `added` false, so the true seen here was set by python_add.
  EXPECT_TRUE((*added)->added);
  EXPECT_EQ((*added)->prefix, "/proj");
  EXPECT_EQ((*added)->path, (dir / "proj/python3").string());
  EXPECT_EQ(load_added_interpreters(file), std::vector<std::string>{(dir / "proj/python3").string()});

  // The same folder written with a trailing separator is the same entry: the file is left alone.
  write_text(file, "{\"added\":[\"" + (dir / "proj//python3").string() + "\"],\"note\":1}");
  ScriptedDialogs again(std::optional<fs::path>(dir.path().string() + "/proj/"));
  auto repeated = python_add(again, file, "t");
  ASSERT_TRUE(repeated) << repeated.message();
  ASSERT_TRUE(repeated->has_value());
  EXPECT_TRUE((*repeated)->added);
  // The compact layout and the extra key would give away a rewrite. "proj//python3" and
  // "proj/python3" count as one entry, although their texts differ.
  EXPECT_EQ(read_text(file), "{\"added\":[\"" + (dir / "proj//python3").string() + "\"],\"note\":1}");
}

TEST(PythonRegistry, AddFailuresAndCancel) {
  test::TempDir dir("qm-python-add-fail");
  const fs::path file = dir / "python.json";
  fs::create_directories(dir / "empty");
  write_script(dir / "broken/bin/python3", "echo nope\n");
  fake_python(dir / "good/bin/python3", "/good");

  // The picker answers successfully but with no path, which is how a cancel looks; python_add
  // passes it on as success without an interpreter.
  ScriptedDialogs cancelled{std::optional<fs::path>()};
  auto none = python_add(cancelled, file, "t");
  ASSERT_TRUE(none) << none.message();
  EXPECT_FALSE(none->has_value());

  ScriptedDialogs not_local{fail("the chosen item is not a local file")};
  // The picker's own error comes through unchanged.
  EXPECT_EQ(python_add(not_local, file, "t").message(), "the chosen item is not a local file");

  ScriptedDialogs empty{std::optional<fs::path>(dir / "empty")};
  // A short code rather than a sentence, unlike the probe's failure below.
  EXPECT_EQ(python_add(empty, file, "t").message(), "no-python");

  ScriptedDialogs broken{std::optional<fs::path>(dir / "broken")};
  EXPECT_EQ(python_add(broken, file, "t").message(), "it is not a working Python 3");
  // The cancel and the three failures above must not have created the list file.
  EXPECT_FALSE(fs::exists(file));

  ScriptedDialogs good{std::optional<fs::path>(dir / "good")};
  // The interpreter works, but with nowhere to remember it the whole add fails.
  EXPECT_EQ(python_add(good, std::nullopt, "t").message(), "no config folder");

  // An unreadable file is replaced by one that holds only the new path.
  write_text(file, "{ not json");
  ASSERT_TRUE(python_add(good, file, "t"));
  EXPECT_EQ(load_added_interpreters(file), std::vector<std::string>{(dir / "good/bin/python3").string()});
}

TEST(PythonRegistry, OverlappingAddsKeepBoth) {
  test::TempDir dir("qm-python-add-both");
  const fs::path file = dir / "python.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // All scripts are written before the first thread starts, so that only the adds overlap.
    fake_python(dir / ("p" + std::to_string(i)) / "bin/python3", "/p" + std::to_string(i));
  }
  for (int i = 0; i < 6; ++i) {
    // `i` is copied because the loop goes on changing it; everything else is used by reference,
    // which holds because the threads are joined within this scope.
    threads.emplace_back([&, i] {
      ScriptedDialogs dialogs{std::optional<fs::path>(dir / ("p" + std::to_string(i)))};
      EXPECT_TRUE(python_add(dialogs, file, "t"));
    });
  }
  for (auto& t : threads) t.join();
  // Each add reads the list, appends and writes it back. If two of them interleaved, the later
  // write would drop the other's path and fewer than 6 would remain.
  EXPECT_EQ(load_added_interpreters(file).size(), 6u);
}

TEST(PythonRegistry, RemoveDropsOnlyTextEqualEntries) {
  test::TempDir dir("qm-python-remove");
  const fs::path file = dir / "python.json";
  ASSERT_TRUE(save_added_interpreters(file, {"/a/python3", "/b/python3", "/a/python3", "/c/python3"}));
  // Both copies of the path go, and the rest keep their order.
  ASSERT_TRUE(python_remove(file, "/a/python3"));
  EXPECT_EQ(load_added_interpreters(file), (std::vector<std::string>{"/b/python3", "/c/python3"}));

  // Another written form removes nothing, and the file is still rewritten (here: made pretty).
  write_text(file, "{\"added\":[\"/b/python3\"]}");
  // Removing compares plain text, whereas adding treats these two spellings as the same path.
  ASSERT_TRUE(python_remove(file, "/b//python3"));
  EXPECT_EQ(read_text(file), "{\n  \"added\": [\n    \"/b/python3\"\n  ]\n}");

  // Removing from a missing file writes the empty list.
  const fs::path fresh = dir / "new/python.json";
  // The missing parent folder is created too, and an unknown path is not an error.
  ASSERT_TRUE(python_remove(fresh, "/x"));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(load_added_interpreters(fresh).empty());
  EXPECT_EQ(python_remove(std::nullopt, "/x").message(), "no config folder");
}

TEST(PythonRegistry, OnlyFoundOrAddedInterpretersAreKnown) {
  test::TempDir dir("qm-python-known");
  const fs::path file = dir / "python.json";
  fake_python(dir / "bin/python3", "/found");
  fake_python(dir / "added/bin/python3", "/added");
  // A working interpreter in a folder that is neither searched nor listed, so it must stay
  // unknown.
  fake_python(dir / "stranger/bin/python3", "/stranger");
  SearchEnv env = empty_env();
  env.path = (dir / "bin").string();
  ASSERT_TRUE(save_added_interpreters(file, {(dir / "added/bin/python3").string()}));

  struct Case {
    std::string path;
    bool known;
  };
  // Doubled separators and "." do not matter when paths are compared, but ".." is kept as written
  // and letter case counts.
  const Case cases[] = {
      {(dir / "bin/python3").string(), true},
      {dir.path().string() + "//bin/./python3", true},
      {(dir / "added/bin/python3").string(), true},
      {dir.path().string() + "/added/bin//python3", true},
      {(dir / "stranger/bin/python3").string(), false},
      {dir.path().string() + "/added/../bin/python3", false},  // not resolved
      {(dir / "bin/Python3").string(), false},
      {"python3", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_known_interpreter(file, c.path, env), c.known) << c.path;
  // Without a list, discovery alone answers.
  EXPECT_TRUE(is_known_interpreter(std::nullopt, (dir / "bin/python3").string(), env));
  // The same path is known in the table above only because of the saved list.
  EXPECT_FALSE(is_known_interpreter(std::nullopt, (dir / "added/bin/python3").string(), env));
}

TEST(PythonRegistry, ScanReportsAddedFirstAndDropsRepeatsAndFoundFailures) {
  test::TempDir dir("qm-python-scan");
  const fs::path file = dir / "python.json";
  fake_python(dir / "added/bin/python3", "/shared-prefix");
  fake_python(dir / "bin/python3", "/shared-prefix");  // same environment by another path: dropped
  fake_python(dir / "bin/python3.12", "/other");
  write_script(dir / "bin/python3.11", "echo nothing useful\n");  // a found failure leaves no trace
  // Three added entries: one that works, one that does not exist, and the first again in another
  // spelling.
  ASSERT_TRUE(save_added_interpreters(
      file, {(dir / "added/bin/python3").string(), (dir / "missing/bin/python3").string(),
             dir.path().string() + "/added//bin/python3"}));  // a repeat: probed, then dropped by its prefix

  SearchEnv env = empty_env();
  env.path = (dir / "bin").string();
  PythonReport report = python_scan(file, env);
  EXPECT_TRUE(report.supported);
  // Six candidates shrink to two: the missing one and python3.11 fail, while the repeat and
  // bin/python3 share a prefix with the first entry. The first of equal prefixes wins, and added
  // entries come before found ones.
  ASSERT_EQ(report.interpreters.size(), 2u);
  EXPECT_EQ(report.interpreters[0].path, (dir / "added/bin/python3").string());
  EXPECT_TRUE(report.interpreters[0].added);
  EXPECT_EQ(report.interpreters[1].path, (dir / "bin/python3.12").string());
  EXPECT_FALSE(report.interpreters[1].added);
  // A failure is reported only for a path the user added, with the probe's own text as the reason.
  ASSERT_EQ(report.unusable.size(), 1u);
  EXPECT_EQ(report.unusable[0],
            (Unusable{(dir / "missing/bin/python3").string(), "could not start it: No such file or directory"}));
  EXPECT_FALSE(report.nvidia);
}

TEST(PythonRegistry, ScanOfManyEntriesAndAGpu) {
  test::TempDir dir("qm-python-scan-many");
  std::vector<std::string> added;
  for (int i = 0; i < 9; ++i) {
    fs::path python = fake_python(dir / ("e" + std::to_string(i)) / "bin/python3", "/e" + std::to_string(i));
    added.push_back(python.string());
  }
  // With arguments it answers the device query, without them it prints the banner that holds the
  // CUDA version.
  write_script(dir / "tools/nvidia-smi", "if [ $# -gt 0 ]; then echo 'G, 2, 1.0'; else echo 'CUDA Version: 11.8'; fi\n");
  SearchEnv env = empty_env();
  env.path = (dir / "tools").string();
  PythonReport report = scan_interpreters(added, env);
  ASSERT_EQ(report.interpreters.size(), 9u);
  // Results must follow the order of the input list, whichever probe finishes first.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(report.interpreters[i].prefix, "/e" + std::to_string(i));
  ASSERT_TRUE(report.nvidia);
  EXPECT_EQ(report.nvidia->cuda, "11.8");
}

}  // namespace
}  // namespace qm::python_env
