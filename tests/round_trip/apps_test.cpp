// Outside applications: the name checks, the search over a fake PATH and XDG tree, the remembered
// choices of the dialog, and starting programs made by the test that report what they were given.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/atomic_file.h"
#include "round_trip/apps.h"
#include "support.h"
#include "support/records_testing.h"

namespace qm::round_trip {
namespace {

namespace mi = local_ai::model_import;

// Dialog answers scripted by the test.
class ScriptedDialogs : public mi::FileDialogs {
 public:
  mi::Picked answer = std::optional<fs::path>();
  std::optional<std::string> seen_title;
  mi::Picked pick_file(const mi::PickOptions& options) override {
    seen_title = options.title;
    return answer;
  }
  mi::Picked pick_folder(const mi::PickOptions&) override { return fail("not used"); }
};

class AppsTest : public testing::RoundTripTest {
 protected:
  void SetUp() override {
    RoundTripTest::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    saved_dirs_ = dirs ? std::optional<std::string>(dirs) : std::nullopt;
    ::setenv("XDG_DATA_DIRS", (tmp_.path() / "share").c_str(), 1);
    set_path({tmp_.path() / "bin"});
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    if (saved_dirs_) ::setenv("XDG_DATA_DIRS", saved_dirs_->c_str(), 1);
    else ::unsetenv("XDG_DATA_DIRS");
  }

  // The test's folders, then the system's (for the tools the fake programs use) unless the search
  // must see only what the test made.
  void set_path(const std::vector<fs::path>& dirs, bool with_system = true) {
    std::string value;
    for (const auto& d : dirs) value += d.string() + ":";
    value += with_system ? "/usr/bin:/bin" : (tmp_.path() / "empty").string();
    ::setenv("PATH", value.c_str(), 1);
  }

  // An executable that writes its working folder and arguments, one a line, to `report`.
  fs::path program(const fs::path& path, const fs::path& report = {}) {
    std::string body = "#!/bin/sh\n";
    if (!report.empty())
      body += "printf '%s\\n' \"$PWD\" \"$@\" > '" + report.string() + ".tmp' && mv '" + report.string() + ".tmp' '" +
              report.string() + "'\n";
    write(path, body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Waits for the report of a started program (it runs detached, so its end is not awaited).
  static std::vector<std::string> wait_report(const fs::path& report) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    auto text = read_file(report);
    if (!text) return lines;
    std::size_t at = 0;
    while (at < text->size()) {
      auto nl = text->find('\n', at);
      lines.push_back(text->substr(at, nl - at));
      at = nl + 1;
    }
    return lines;
  }

  fs::path work_file(const std::string& name) {
    shell::RawPayload p;
    p.bytes = "bytes";
    p.headers.push_back({"x-name", name});
    auto begun = round_trip_begin(paths_, shell::Payload(p));
    EXPECT_TRUE(begun);
    return begun ? fs::path(begun->path) : fs::path();
  }

  std::string saved_path_;
  std::optional<std::string> saved_dirs_;
};

TEST(Wildcard, Matching) {
  struct Case {
    std::string pattern, name;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"Cinema 4D*.exe", "Cinema 4D.exe", true},
      {"Cinema 4D*.exe", "CINEMA 4D Lite.exe", true},
      {"Cinema 4D*.exe", "Cinema 4D.exe.bak", false},
      {"gimp", "GIMP", true},
      {"gimp", "gimp-2.10", false},
      {"gimp-2*.exe", "gimp-2.10.exe", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*", "", true},
      {"**", "x", true},
      {"x*", "", false},
      {"a?c", "abc", false},  // '?' is an ordinary character
      {"a?c", "a?c", true},
      {"\u00C9DIT*", "\u00E9dit.exe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
}

TEST(FileStem, Text) {
  EXPECT_EQ(file_stem_text("/a/gimp-2.10"), "gimp-2");
  EXPECT_EQ(file_stem_text("/a/.hidden"), ".hidden");
  EXPECT_EQ(file_stem_text("/a/bad\xff"), "");
  EXPECT_EQ(file_stem_text("/"), "");
}

TEST(Records, AppRecords) {
  rec_test::expect_write(FoundApp{"gimp", "/usr/bin/gimp", "gimp"}, R"({"id":"gimp","path":"/usr/bin/gimp","name":"gimp"})");
  rec_test::expect_read(R"({"id":"gimp","patterns":["gimp"],"other":1})", AppPattern{"gimp", {"gimp"}});
  rec_test::expect_read(R"(["gimp",["gimp","org.gimp.GIMP"]])", AppPattern{"gimp", {"gimp", "org.gimp.GIMP"}});
}

TEST_F(AppsTest, CheckEditorApp) {
  const fs::path bin = tmp_.path() / "bin";
  for (const char* name : {"bash", "python3.11", "Python", "xdg-open", "\u212Ash", "Kitty", "env", "ld-linux-x86-64.so.2", "WINE64"})
    program(bin / name);
  fs::create_symlink(bin / "ld-linux-x86-64.so.2", bin / "viewer");
  program(bin / "gimp-2.10");
  program(bin / "Krita");
  write(bin / "plain", "not executable");
  fs::create_directory(bin / "folder");
  struct Case {
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"gimp", "pick an application"},
      {"bin/gimp", "pick an application"},
      {bin / "bash", "that program can't be used to edit files"},
      {bin / "python3.11", "that program can't be used to edit files"},
      {bin / "Python", "that program can't be used to edit files"},
      {bin / "xdg-open", "that program can't be used to edit files"},
      {bin / "\u212Ash", "that program can't be used to edit files"},  // the Kelvin sign lower-cases to 'k'
      {bin / "Kitty", "that program can't be used to edit files"},
      {bin / "env", "that program can't be used to edit files"},
      {bin / "ld-linux-x86-64.so.2", "that program can't be used to edit files"},
      {bin / "viewer", "that program can't be used to edit files"},  // a link to the loader
      {bin / "WINE64", "that program can't be used to edit files"},
      {bin / "bad\xff", "that program can't be used to edit files"},
      {bin / "plain", "that is not an application"},
      {bin / "folder", "that is not an application"},
      {bin / "missing", "that is not an application"},
  };
  for (const auto& c : cases) {
    auto got = check_editor_app(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.message) << c.path;
  }
  EXPECT_EQ(*check_editor_app(bin / "gimp-2.10"), (FoundApp{"", (bin / "gimp-2.10").string(), "gimp-2"}));
  EXPECT_EQ(check_editor_app(bin / "Krita")->name, "Krita");
}

// This platform's terminals, shells, interpreters and program starters, under versioned and
// differently cased names; editors, versioned or not, pass.
TEST(DeniedPrograms, NamesAreComparedLowerCasedWithoutTheirVersionSuffix) {
  struct Case {
    std::string stem;
    std::string form;
    bool denied;
  };
  const std::vector<Case> cases = {
      {"python3", "python", true},     {"Python3.11", "python", true},  {"pythonw", "pythonw", true},
      {"perl5.36", "perl", true},      {"ruby3.1", "ruby", true},       {"lua5.4", "lua", true},
      {"tclsh8.6", "tclsh", true},     {"wish8.6", "wish", true},       {"php8.2", "php", true},
      {"node18", "node", true},        {"nodejs", "nodejs", true},      {"env", "env", true},
      {"sh", "sh", true},              {"bash", "bash", true},          {"dash", "dash", true},
      {"zsh-5.9", "zsh", true},        {"fish", "fish", true},          {"ksh93", "ksh", true},
      {"csh", "csh", true},            {"tcsh", "tcsh", true},          {"busybox", "busybox", true},
      {"gnome-terminal", "gnome-terminal", true},                       {"konsole", "konsole", true},
      {"XTerm", "xterm", true},        {"x-terminal-emulator", "x-terminal-emulator", true},
      {"xfce4-terminal", "xfce4-terminal", true},                       {"kitty", "kitty", true},
      {"alacritty", "alacritty", true}, {"tilix", "tilix", true},       {"terminator", "terminator", true},
      {"urxvt", "urxvt", true},        {"st", "st", true},              {"foot", "foot", true},
      {"wezterm", "wezterm", true},    {"sudo", "sudo", true},          {"doas", "doas", true},
      {"pkexec", "pkexec", true},      {"su", "su", true},              {"setsid", "setsid", true},
      {"nohup", "nohup", true},        {"xargs", "xargs", true},        {"awk", "awk", true},
      {"gawk", "gawk", true},          {"mawk", "mawk", true},          {"sed", "sed", true},
      {"xdg-open", "xdg-open", true},  {"", "", true},                  {"cmd", "cmd", true},
      {"gimp-2.10", "gimp", false},    {"Krita", "krita", false},       {"blender", "blender", false},
      {"inkscape", "inkscape", false}, {"darktable", "darktable", false}, {"2024", "2024", false},
      {"stitch", "stitch", false},     {"shotwell", "shotwell", false},
      // interpreters that run the script they are given
      {"ipython3", "ipython", true},   {"julia-1.10", "julia", true},  {"ocaml", "ocaml", true},
      {"runghc", "runghc", true},      {"escript", "escript", true},   {"elixir", "elixir", true},
      {"raku", "raku", true},          {"groovy", "groovy", true},     {"dotnet", "dotnet", true},
      {"mono", "mono", true},          {"npx", "npx", true},           {"octave-8.4", "octave", true},
      // program loaders and wrappers that run the file given (the stem of "ld-linux-x86-64.so.2")
      {"ld-linux-x86-64.so", "ld-linux-x86-64.so", true},              {"ld-musl-x86_64.so", "ld-musl-x86_64.so", true},
      {"ld-2.36", "ld", true},         {"ld", "ld", true},             {"qemu-x86_64", "qemu-x", true},
      {"qemu-aarch64-static", "qemu-aarch64-static", true},            {"wine64", "wine", true},
      {"wine-preloader", "wine-preloader", true},                      {"valgrind", "valgrind", true},
      {"time", "time", true},          {"setpriv", "setpriv", true},   {"firejail", "firejail", true},
      {"fakeroot", "fakeroot", true},  {"xvfb-run", "xvfb-run", true}, {"dbus-run-session", "dbus-run-session", true},
      {"gksudo", "gksudo", true},      {"kdesu", "kdesu", true},       {"gtk-launch", "gtk-launch", true},
      // editors whose names only look like those
      {"ldraw", "ldraw", false},       {"qemu", "qemu", false},        {"timeline", "timeline", false},
      {"monodevelop", "monodevelop", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(denied_name_form(c.stem), c.form) << c.stem;
    EXPECT_EQ(is_denied_program(c.stem), c.denied) << c.stem;
  }
}

// A link that looks like an editor is judged by the program it leads to as well.
TEST_F(AppsTest, ALinkIsCheckedByWhatItLeadsTo) {
  const fs::path bin = tmp_.path() / "bin";
  const fs::path shell = program(bin / "zsh5");
  fs::create_symlink(shell, bin / "photo-editor");
  const fs::path editor = program(bin / "krita");
  fs::create_symlink(editor, bin / "paint");
  auto denied = check_editor_app(bin / "photo-editor");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "that program can't be used to edit files");
  EXPECT_EQ(*check_editor_app(bin / "paint"), (FoundApp{"", (bin / "paint").string(), "paint"}));
}

TEST_F(AppsTest, FindsProgramsOnPathAndInDesktopEntries) {
  const fs::path t = tmp_.path();
  program(t / "bin" / "gimp");
  program(t / "bin2" / "krita");
  program(t / "opt" / "blender-4.1" / "blender");
  program(t / "opt" / "hfs20.0" / "houdini");
  program(t / "opt" / "hfs20.5" / "houdini");
  program(t / "bin" / "python3");  // denied even when a pattern could name it
  set_path({t / "bin", t / "bin2", t / "opt" / "hfs20.0", t / "opt" / "hfs20.5"}, false);
  write(t / "share" / "applications" / "org.blender.Blender.desktop",
        "[Desktop Entry]\nName=Blender\nExec=" + (t / "opt" / "blender-4.1" / "blender").string() + " %f\n");
  write(t / "data" / "applications" / "kde" / "org.kde.krita.desktop", "[Desktop Entry]\nExec=krita %U\n");
  write(t / "share" / "applications" / "org.inkscape.Inkscape.desktop", "[Desktop Action x]\nExec=/bin/true\n");

  const std::vector<AppPattern> patterns = {
      {"photoshop", {"photoshop.exe"}},  // differs in case from its row: dropped
      {"krita", {"org.kde.krita"}},
      {"gimp", {"gimp", "gimp*"}},  // the extra star is not in the table
      {"blender", {"org.blender.Blender"}},
      {"inkscape", {"org.inkscape.Inkscape", "inkscape"}},  // nothing installed
      {"houdini", {"houdini"}},
      {"unknown", {"gimp"}},
  };
  auto found = round_trip_find_apps(patterns);
  const std::vector<FoundApp> expected = {
      {"krita", (t / "bin2" / "krita").string(), "krita"},
      {"gimp", (t / "bin" / "gimp").string(), "gimp"},
      {"blender", (t / "opt" / "blender-4.1" / "blender").string(), "blender"},
      {"houdini", (t / "opt" / "hfs20.5" / "houdini").string(), "houdini"},
  };
  EXPECT_EQ(found, expected);

  EXPECT_TRUE(find_editor_apps({{"gimp", {"GIMP"}}, {"blender", {"blender*"}}}).empty());
  EXPECT_TRUE(find_editor_apps({}).empty());
  // What the search found may be started; a program it did not find may not.
  EXPECT_TRUE(is_known_app(root(), t / "bin" / "gimp"));
  EXPECT_FALSE(is_known_app(root(), t / "bin" / "python3"));
}

TEST_F(AppsTest, ScanKeepsToDepthAndBudget) {
  const fs::path t = tmp_.path() / "tree";
  program(t / "a");
  program(t / "d1" / "b");
  program(t / "d1" / "d2" / "c");
  program(t / ".hidden" / "h");
  std::vector<FoundProgram> found;
  std::size_t budget = 100;
  scan_app_folder(t, 1, budget, found);
  std::set<std::string> names;
  for (const auto& f : found) names.insert(f.match_name);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(budget, 100u - 5u);  // a, d1, .hidden, d1/b, d1/d2

  found.clear();
  budget = 2;
  scan_app_folder(t, 4, budget, found);
  EXPECT_EQ(budget, 0u);
  EXPECT_LE(found.size(), 2u);
  scan_app_folder(tmp_.path() / "missing", 4, budget, found);  // quietly nothing
}

TEST_F(AppsTest, PickedProgramsAreRememberedOnce) {
  const fs::path prog = program(tmp_.path() / "apps" / "editor");
  fs::create_directories(tmp_.path() / "apps" / "sub");
  write(root() / "picked-apps.json", "{not json");
  EXPECT_TRUE(load_picked_apps(root()).empty());

  ASSERT_TRUE(remember_picked_app(root(), prog));
  ASSERT_TRUE(remember_picked_app(root(), tmp_.path() / "apps" / "sub" / ".." / "editor"));
  EXPECT_EQ(*read_file(root() / "picked-apps.json"), "[\"" + fs::canonical(prog).string() + "\"]");
  EXPECT_EQ(load_picked_apps(root()), (std::vector<fs::path>{fs::canonical(prog)}));

  write(root() / "picked-apps.json", "[\"/a\", 3]");
  EXPECT_TRUE(load_picked_apps(root()).empty());
  write(root() / "picked-apps.json", "[\"" + prog.string() + "\"]");
  // Chosen in an earlier run: known without a search.
  EXPECT_TRUE(is_known_app(root(), prog));
}

TEST_F(AppsTest, PickApp) {
  ScriptedDialogs dialogs;
  auto cancelled = round_trip_pick_app(dialogs, paths_, "Choose an app");
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value());
  EXPECT_EQ(dialogs.seen_title, "Choose an app");

  dialogs.answer = std::optional<fs::path>(program(tmp_.path() / "x" / "bash"));
  auto denied = round_trip_pick_app(dialogs, paths_, "t");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message, "that program can't be used to edit files");
  EXPECT_TRUE(load_picked_apps(root()).empty());

  const fs::path report = tmp_.path() / "report";
  const fs::path editor = program(tmp_.path() / "x" / "photo editor", report);
  dialogs.answer = std::optional<fs::path>(editor);
  auto chosen = round_trip_pick_app(dialogs, paths_, "t");
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(**chosen, editor.string());
  EXPECT_EQ(load_picked_apps(root()).size(), 1u);

  const fs::path file = work_file("pic.png");
  ASSERT_TRUE(round_trip_open(paths_, editor.string(), file.string(), "app"));
  const std::vector<std::string> expected = {fs::canonical(file.parent_path()).string(), fs::canonical(file).string()};
  EXPECT_EQ(wait_report(report), expected);
}

TEST_F(AppsTest, PickApp_FailedRememberLeavesTheProgramOut) {
  ScriptedDialogs dialogs;
  const fs::path editor = program(tmp_.path() / "y" / "sketcher");
  fs::create_directories(root().parent_path());
  write(root(), "a file where the round-trip folder belongs");
  dialogs.answer = std::optional<fs::path>(editor);
  auto chosen = round_trip_pick_app(dialogs, paths_, "t");
  ASSERT_FALSE(chosen);
  fs::remove(root());
  EXPECT_FALSE(is_known_app(root(), editor));

  dialogs.answer = std::optional<fs::path>(tmp_.path() / "y");
  auto folder = round_trip_pick_app(dialogs, paths_, "t");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "that is not an application");
  dialogs.answer = fail("that is not a local file");
  auto refused = round_trip_pick_app(dialogs, paths_, "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "that is not a local file");
}

TEST_F(AppsTest, OpenRefusals) {
  const fs::path file = work_file("pic.png");
  const fs::path typed = program(tmp_.path() / "typed" / "editor");
  ASSERT_TRUE(check_editor_app(typed));
  write(fs::path(file).parent_path() / "notes.txt", "x");
  const fs::path known = program(tmp_.path() / "known" / "modeler");
  ASSERT_TRUE(remember_picked_app(root(), known));
  const fs::path mtl = fs::path(file).parent_path() / "scene.mtl";
  write(mtl, "m");
  struct Case {
    std::optional<std::string> app;
    std::string file;
    std::string launch;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/nowhere", "App", "unknown way to open"},
      {std::nullopt, file.string(), "", "unknown way to open"},
      {std::nullopt, file.string(), "app", "pick an application"},
      {typed.string(), file.string(), "app",
       "that app wasn't found or chosen here; choose it with \"Choose another app\u2026\""},
      {known.string(), (fs::path(file).parent_path() / "notes.txt").string(), "app",
       "that kind of file can't be sent to another app"},
      {known.string(), (tmp_.path() / "typed" / "editor").string(), "app", "that path is not a round-trip file"},
      {known.string(), mtl.string(), "blender", "Blender takes a 3D file here"},
      {known.string(), file.string(), "blender", "Blender takes a 3D file here"},
  };
  for (const auto& c : cases) {
    auto got = round_trip_open(paths_, c.app, c.file, c.launch);
    ASSERT_FALSE(got) << c.launch << " " << c.file;
    EXPECT_EQ(got.error().message, c.message) << c.launch << " " << c.file;
  }

  // A program whose interpreter is missing cannot start.
  const fs::path broken = tmp_.path() / "known" / "broken";
  write(broken, "#!/nonexistent/interpreter\n");
  fs::permissions(broken, fs::perms::owner_all);
  ASSERT_TRUE(remember_picked_app(root(), broken));
  auto failed = round_trip_open(paths_, broken.string(), file.string(), "app");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("could not start the app: ")) << failed.error().message;
}

TEST_F(AppsTest, DefaultModeUsesTheDesktopOpener) {
  const fs::path report = tmp_.path() / "opened";
  program(tmp_.path() / "bin" / "xdg-open", report);
  const fs::path file = work_file("clip.mp4");
  ASSERT_TRUE(round_trip_open(paths_, std::nullopt, file.string(), "default"));
  auto lines = wait_report(report);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], fs::canonical(file).string());
}

TEST_F(AppsTest, BlenderModeWritesTheScriptAndPassesTheModel) {
  const fs::path report = tmp_.path() / "blender-ran";
  const fs::path blender = program(tmp_.path() / "opt" / "blender", report);
  ASSERT_TRUE(remember_picked_app(root(), blender));
  const fs::path file = work_file("model.glb");
  const fs::path dir = fs::canonical(file.parent_path());
  fs::create_symlink(tmp_.path() / "elsewhere.py", dir / "quillmoor_round_trip.py");  // replaced, not followed
  ASSERT_TRUE(round_trip_open(paths_, blender.string(), file.string(), "blender"));
  const std::vector<std::string> expected = {dir.string(), "--python", (dir / "quillmoor_round_trip.py").string(), "--",
                                             (dir / "model.glb").string()};
  EXPECT_EQ(wait_report(report), expected);
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere.py"));
  EXPECT_EQ(*read_file(dir / "quillmoor_round_trip.py"), std::string(round_trip_blender_script()));
  // The script is no round-trip kind, so scans leave it out and reads refuse it.
  auto files = round_trip_scan(paths_, dir.string());
  ASSERT_TRUE(files);
  for (const auto& f : *files) EXPECT_NE(f.name, "quillmoor_round_trip.py");

  fs::remove(blender);
  auto gone = round_trip_open(paths_, blender.string(), file.string(), "blender");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "that is not an application");
}

}  // namespace
}  // namespace qm::round_trip
