// A second launch on a virtual display: the real program started again with a file hands it to the
// running one and ends with 0; the running one shows its window, grants the file for this run and
// hands it to the page.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/x11.h"
#include "file_scope/grants.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both launches get the same display and the same folders under home_, which is how the second
// finds the first. The tests watch from outside: through exit codes, report lines, windows and the
// files left in home_.
class SecondLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no program is started without
    // a display.
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    home_ = fs::path(QM_BINARY_DIR) / "tests" / "setup" / ("home-" + std::to_string(::getpid()));
    // Process ids are reused, so a folder of an earlier run may still be there.
    fs::remove_all(home_);
    for (auto sub : {"config", "data", "cache", "runtime", "docs", "elsewhere"}) fs::create_directories(home_ / sub);
    // The XDG rules ask that the runtime folder be open to its owner alone.
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
    std::ofstream(home_ / "docs" / "first draft.fountain") << "INT. HOUSE - DAY";
    std::ofstream(home_ / "elsewhere" / "notes.txt") << "notes";
  }
  void TearDown() override { fs::remove_all(home_); }

  // The XDG folders lead into home_, so the user's own settings and a copy of the program already
  // running on the machine stay out of the test.
  std::vector<std::string> env() const {
    return {
        "DISPLAY=" + display_.name(),
        "HOME=" + home_.string(),
        "XDG_CONFIG_HOME=" + (home_ / "config").string(),
        "XDG_DATA_HOME=" + (home_ / "data").string(),
        "XDG_CACHE_HOME=" + (home_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "NO_AT_BRIDGE=1",
    };
  }
  // dbus-run-session gives each start a session bus of its own, so the two launches cannot meet
  // there; what they share is the runtime folder with the socket.
  std::unique_ptr<Child> start(std::vector<std::string> argv, const std::string& log) {
    argv.insert(argv.begin(), {"dbus-run-session", "--"});
    return std::make_unique<Child>(argv, env(), fs::path(QM_BINARY_DIR) / "tests" / "setup" / log);
  }
  // The program started again from `folder` with a relative file name, as a file manager would.
  int launch_again(const fs::path& folder, const std::string& file) {
    // After sh -c the extra arguments become $0, $1 and $2: here the folder, the program and the
    // file. The quotes keep spaces intact, and exec replaces the shell, so the exit code waited
    // for is the program's. The relative name only makes sense from this folder, so the second
    // launch must make it absolute before handing it over.
    auto second = start({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" \"$2\"", folder.string(), QM_EXE, file},
                        "second-launch.log");
    return second->wait(60s);
  }
  // Reads the note of files granted for this run that the first launch keeps on disk.
  std::vector<std::string> notes() const {
    return file_scope::read_session_grants(home_ / "data" / "com.quillmoor.quillmoor" / "session-grants.json");
  }
  bool main_mapped() const {
    // Title, size and mapped state together pick out the main window, as other windows may be on
    // the display.
    for (const auto& w : top_windows(display_.name()))
      if (w.name == "Quillmoor" && w.width == 800 && w.height == 600 && w.mapped) return true;
    return false;
  }
  // Escapes spaces only: "first draft.fountain" becomes "first%20draft.fountain". A path with
  // other characters that need escaping would not match the program's URL.
  static std::string url(const fs::path& p) {
    std::string out = "file://";
    for (char c : p.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  }

  VirtualDisplay display_;
  fs::path home_;
};

TEST_F(SecondLaunch, ThePageOfTheFirstInstanceReceivesTheFile) {
  const fs::path draft = home_ / "docs" / "first draft.fountain";
  const fs::path notes_file = home_ / "elsewhere" / "notes.txt";
  auto first = start({QM_HOST, draft.string()}, "first-launch.log");
  // The page's first report comes only after the program has loaded it, hence the long limit; the
  // order of the reads matters, as the second launch's report follows on the same output.
  const std::string taken = first->read_line_starting("REPORT ", 60s);
  ASSERT_FALSE(taken.empty()) << "the page never reported";
  // substr(7) drops "REPORT " and leaves the JSON.
  EXPECT_EQ(nlohmann::json::parse(taken.substr(7)), nlohmann::json({{"taken", {url(draft)}}}));
  ASSERT_TRUE(eventually([&] { return main_mapped(); }, 20s));

  EXPECT_EQ(launch_again(home_ / "elsewhere", "notes.txt"), 0) << "the second launch must end with 0";
  const std::string event = first->read_line_starting("REPORT ", 30s);
  ASSERT_FALSE(event.empty()) << "the page never heard of the second launch";
  EXPECT_EQ(nlohmann::json::parse(event.substr(7)), nlohmann::json({{"event", {url(notes_file)}}}));
  // The file from the start and the one handed over are both noted, as absolute paths and in the
  // order they came.
  EXPECT_EQ(notes(), (std::vector<std::string>{draft.string(), notes_file.string()}));
  EXPECT_TRUE(main_mapped());
}

// Uses the real program, whose page writes no reports, so the handover is seen through the grant
// file instead.
TEST_F(SecondLaunch, TheProgramHandsOverToItself) {
  auto first = start({QM_EXE}, "first-launch.log");
  // The second launch must wait until the first is up; started too early, it might find nobody to
  // hand the file to.
  ASSERT_TRUE(eventually([&] { return main_mapped(); }, 60s)) << "the first launch never showed its window";
  EXPECT_EQ(launch_again(home_ / "elsewhere", "notes.txt"), 0);
  // Polled, because the second launch may end before the first has written the grant.
  EXPECT_TRUE(eventually([&] { return notes() == std::vector<std::string>{(home_ / "elsewhere" / "notes.txt").string()}; }, 20s))
      << "the first launch did not grant the handed-over file";
  // Only one program runs: the socket belongs to the first launch, which is still there.
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(fs::exists(home_ / "runtime" / "com.quillmoor.quillmoor" / "single-instance.sock"));
  // The desktop knows the program opens its links.
  std::ifstream entry(home_ / "data" / "applications" / "quillmoor-handler.desktop");
  // The extra parentheses keep this from being read as a function declaration.
  std::string text((std::istreambuf_iterator<char>(entry)), {});
  EXPECT_NE(text.find("MimeType=x-scheme-handler/quillmoor;"), std::string::npos) << text;
}

}  // namespace
}  // namespace qm::testing
