// Files from the command line and from second launches: which arguments count, how they become
// URLs, the queue until the page takes it, the event, and the grants.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "deep_link/deep_link.h"
#include "file_scope/grants.h"
#include "file_scope/scope.h"
#include "open_files/opened_files.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm::open_files {
namespace {

namespace fs = std::filesystem;
using shell::testing::Harness;

class OpenedFilesTest : public ::testing::Test {
 protected:
  // Points the home and XDG folders into the temporary folder before an app is built, so that
  // paths derived from them don't reach the real user's files. The last argument, 1, overwrites
  // values already set.
  void SetUp() override {
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp_ / "cache").c_str(), 1);
  }

  // Creates missing parent folders and a one-byte file. The stream is a temporary that closes at
  // the end of its statement, so the file is complete on return.
  fs::path touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
  // Does no percent-encoding, so it suits only paths that need none; the test with a space and a
  // raw byte spells its URLs out.
  std::string url(const fs::path& p) { return "file://" + p.string(); }

  // Builds a two-window app whose queue starts with the given files, as if they came from its own
  // command line. The page listens before the harness is returned, so events from later launches
  // are recorded.
  Harness app(std::vector<std::string> files = {}) {
    shell::Builder b;
    b.manage(std::make_shared<OpenedFiles>(std::move(files)));
    b.plugin(std::make_unique<deep_link::DeepLinkPlugin>(std::vector<std::string>{"quillmoor"}));
    b.plugin(file_scope::make_fs_plugin({}));
    auto context = shell::testing::two_window_context();
    context.plugin_settings["deep-link"] = {{"desktop", {{"schemes", {"quillmoor"}}}}};
    Harness h = shell::testing::build(std::move(b), context);
    h.page().listen(std::string(kNewUrlEvent));
    return h;
  }
  // Pumps the loop first so that events already sent reach the page, then returns their payloads
  // in the order the page recorded them.
  std::vector<nlohmann::json> events(Harness& h) {
    h.loop->pump();
    std::vector<nlohmann::json> out;
    for (const auto& e : h.page().events()) out.push_back(e.payload);
    return out;
  }

  test::TempDir tmp_{"qm-open-files"};
};

TEST_F(OpenedFilesTest, OnlyExistingRegularFilesBecomeUrls) {
  const fs::path file = touch(tmp_ / "a" / "scene one.fountain");
  fs::create_directories(tmp_ / "folder");
  fs::create_symlink(file, tmp_ / "link.fountain");
  // The byte E8 alone isn't valid UTF-8. The path must still survive as raw bytes, which gives %E8
  // in the URL.
  const fs::path latin1 = touch(tmp_ / std::string("sc\xE8ne.txt"));
  // One argument for each case. The one with an embedded NUL would, if cut there like a C string,
  // name the existing file, so it has to be rejected whole.
  const std::vector<std::string> args = {"quillmoor",
                                         file.string(),
                                         (tmp_ / "missing.txt").string(),
                                         (tmp_ / "folder").string(),
                                         "--flag",
                                         "-" + file.string(),
                                         "",
                                         (tmp_ / "link.fountain").string(),
                                         (tmp_ / "folder" / ".." / "a" / "scene one.fountain").string(),
                                         std::string(file.string()).append(1, '\0').append("x"),
                                         latin1.string(),
                                         file.string()};
  const std::string f = "file://" + tmp_.path().string() + "/a/scene%20one.fountain";
  // Starting at index 1, the plain path, the link and the path through ".." all resolve to the
  // same file, giving the first three entries; then come the E8 name and the repeated plain path.
  // Duplicates and order are kept. The missing file, the folder, both arguments with a leading
  // dash, the empty one and the NUL one drop out.
  EXPECT_EQ(opened_files_from_args(args, 1, std::nullopt),
            (std::vector<std::string>{f, f, f, "file://" + tmp_.path().string() + "/sc%E8ne.txt", f}));
  // A start index equal to the list's size is valid and yields nothing.
  EXPECT_TRUE(opened_files_from_args(args, args.size(), std::nullopt).empty());
  EXPECT_TRUE(opened_files_from_args({file.string()}, 1, std::nullopt).empty()) << "argument 0 is the program";
}

TEST_F(OpenedFilesTest, RelativePathsFollowTheLaunchFolder) {
  touch(tmp_ / "here" / "draft.txt");
  touch(tmp_ / "there" / "draft.txt");
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it's put back at the end for the tests
  // that follow. The checks between are EXPECTs, which let the test run on to that line even when
  // they fail.
  fs::current_path(tmp_ / "here");
  EXPECT_EQ(opened_files_from_args({"q", "draft.txt"}, 1, std::nullopt),
            (std::vector<std::string>{url(tmp_ / "here" / "draft.txt")}));
  // A second launch from another folder: its own folder counts, not this process's.
  EXPECT_EQ(opened_files_from_args({"q", "draft.txt", "../here/draft.txt"}, 1, tmp_ / "there"),
            (std::vector<std::string>{url(tmp_ / "there" / "draft.txt"), url(tmp_ / "here" / "draft.txt")}));
  // A launch folder that is itself relative gives no URLs; it isn't completed from this process's
  // own folder.
  EXPECT_TRUE(opened_files_from_args({"q", "draft.txt"}, 1, fs::path("relative")).empty());
  fs::current_path(before);
}

TEST_F(OpenedFilesTest, ASecondLaunchBeforeThePageTookTheListIsQueuedAndSent) {
  const fs::path first = touch(tmp_ / "first.txt");
  const fs::path second = touch(tmp_ / "second.txt");
  Harness h = app({url(first)});
  // The app shares ownership of this object, so the pointer is good for as long as the harness
  // lives.
  auto* state = h.app->state<OpenedFiles>();
  // The same launch is made twice to tell the queue, which holds a URL once, from the event, which
  // goes out for every launch. The paths are absolute, so the launch folder "/" plays no part.
  on_second_instance(*h.app, {"quillmoor", second.string()}, "/");
  on_second_instance(*h.app, {"quillmoor", second.string()}, "/");
  EXPECT_EQ(state->files(), (std::vector<std::string>{url(first), url(second)})) << "queued once";
  EXPECT_EQ(events(h), (std::vector<nlohmann::json>{{url(second)}, {url(second)}})) << "sent each time";
  EXPECT_TRUE(h.app->window("main")->is_visible());
  // A second launch grants its file at once, since the event already hands the URL to the page.
  // The file from the start is only queued, so its grant waits for the take.
  EXPECT_TRUE(file_scope::is_path_in_scope(*h.app, second));
  EXPECT_FALSE(file_scope::is_path_in_scope(*h.app, first)) << "granted when the page takes it";

  // Taking returns the queue in order, grants its files, empties it and marks it as taken, so the
  // second take below finds nothing.
  EXPECT_EQ(take_opened_files(*h.app, *state), (std::vector<std::string>{url(first), url(second)}));
  EXPECT_TRUE(file_scope::is_path_in_scope(*h.app, first));
  EXPECT_TRUE(state->taken());
  EXPECT_TRUE(take_opened_files(*h.app, *state).empty());

  // After the page took the list, a launch's files only travel by the event.
  const fs::path third = touch(tmp_ / "third.txt");
  on_second_instance(*h.app, {"quillmoor", third.string()}, "/");
  EXPECT_TRUE(state->files().empty());
  // Each payload is an array of one launch's URLs. Only the last one is compared, so the two
  // earlier events don't matter.
  EXPECT_EQ(events(h).back(), nlohmann::json({url(third)}));
}

TEST_F(OpenedFilesTest, ALaunchWithoutFilesOnlyShowsTheWindow) {
  Harness h = app();
  // Minimised first so that the launch has something to undo.
  h.loop->window("main")->user_minimize();
  on_second_instance(*h.app, {"quillmoor", "--flag", (tmp_ / "nothing.txt").string()}, "/");
  // The flag and the missing file both drop out, and a launch with no URLs left sends no event at
  // all, not one with an empty list.
  EXPECT_TRUE(events(h).empty());
  auto* main = h.loop->window("main");
  EXPECT_TRUE(main->is_visible());
  EXPECT_FALSE(main->is_minimized());
  // The order is part of the check: the window is restored, then shown, and takes the focus last.
  EXPECT_EQ(main->operations(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(OpenedFilesTest, LinksOfTheOwnSchemeGoThroughTheDeepLinkPlugin) {
  const fs::path file = touch(tmp_ / "a.txt");
  Harness h = app();
  on_second_instance(*h.app, {"quillmoor", "quillmoor://project/42", "https://example.com", file.string()}, "/");
  // The link and the file arrive as two separate events, link first, although one launch brought
  // both. The https address is neither a file nor of the registered scheme, so it leaves no trace.
  EXPECT_EQ(events(h), (std::vector<nlohmann::json>{{"quillmoor://project/42"}, {url(file)}}));
  // The plugin remembers just the link; the file's URL doesn't pass through it.
  EXPECT_EQ(deep_link::find_plugin(*h.app)->current(), (std::vector<std::string>{"quillmoor://project/42"}));
}

}  // namespace
}  // namespace qm::open_files
