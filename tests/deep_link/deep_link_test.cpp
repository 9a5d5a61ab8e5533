// The desktop entry that registers the scheme, the links of a launch, and "get_current".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/paths.h"
#include "deep_link/deep_link.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm::deep_link {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the comparison fails instead of the
// helper.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DesktopEntry, NamesTheProgramAndTheSchemes) {
  test::TempDir tmp;
  const fs::path apps = tmp / "applications";
  // The folder does not exist yet and is made by the call. The entry is named after the program's
  // file name, and the quotes keep the blank in the path from splitting it.
  ASSERT_TRUE(write_desktop_entry(apps, "/opt/Quill Moor/quillmoor", {"quillmoor"}));
  EXPECT_EQ(read_text(apps / "quillmoor-handler.desktop"),
            "[Desktop Entry]\nType=Application\nName=Quillmoor\nExec=\"/opt/Quill Moor/quillmoor\" %u\n"
            "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/quillmoor;\n");

  // Characters the Exec rules reserve, escaped at both levels.
  ASSERT_TRUE(write_desktop_entry(apps, "/opt/a\"b$c`d\\e%f/q", {"quillmoor", "qm+x"}));
  const std::string entry = read_text(apps / "q-handler.desktop");
  // Quoting puts a backslash before the quote, dollar, backtick and backslash, then the string
  // level doubles every backslash. A quote thus ends up behind two backslashes, and one backslash
  // becomes four. The percent sign is doubled so that it is not read as a field code.
  EXPECT_NE(entry.find("Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f/q\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/quillmoor;x-scheme-handler/qm+x;\n"), std::string::npos);

  // Unchanged content is not written again.
  struct stat before {}, after {};
  ::stat((apps / "quillmoor-handler.desktop").c_str(), &before);
  ASSERT_TRUE(write_desktop_entry(apps, "/opt/Quill Moor/quillmoor", {"quillmoor"}));
  ::stat((apps / "quillmoor-handler.desktop").c_str(), &after);
  // A file replaced by rename would have a new inode number.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// A newline would start a second Exec line, a lone E9 byte is not valid UTF-8, and a semicolon
// would split one scheme into two list items. The folder must not appear either, so the checks
// come before anything is created.
TEST(DesktopEntry, RefusesWhatWouldChangeTheEntry) {
  test::TempDir tmp;
  const fs::path apps = tmp / "applications";
  EXPECT_FALSE(write_desktop_entry(apps, "/opt/q\nExec=/bin/sh", {"quillmoor"}));
  EXPECT_FALSE(write_desktop_entry(apps, std::string("/opt/caf\xE9/q"), {"quillmoor"}));
  EXPECT_FALSE(write_desktop_entry(apps, "relative/q", {"quillmoor"}));
  EXPECT_FALSE(write_desktop_entry(apps, "/opt/q", {"quill;moor"}));
  EXPECT_FALSE(fs::exists(apps));
}

TEST(Links, OfTheRegisteredSchemesAtStartAndLater) {
  test::TempDir tmp;
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  shell::Builder b;
  // These stand for the launch arguments: the program, one link and an option.
  b.plugin(std::make_unique<DeepLinkPlugin>(std::vector<std::string>{"quillmoor", "QuillMoor://open/1", "--x"}));
  b.acl([](std::string_view, const shell::Caller&) { return std::optional<shell::CommandScopes>(shell::CommandScopes{}); });
  auto context = shell::testing::two_window_context();
  // "bad scheme" contains a blank and is dropped, which leaves one scheme.
  context.plugin_settings["deep-link"] = {{"desktop", {{"schemes", {"quillmoor", "bad scheme"}}}},
                                          {"mobile", nlohmann::json::array()}};
  auto h = shell::testing::build(std::move(b), context);
  DeepLinkPlugin* p = find_plugin(*h.app);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->schemes(), (std::vector<std::string>{"quillmoor"}));

  auto current = h.page().invoke("plugin:deep-link|get_current");
  ASSERT_TRUE(h.wait(current));
  // The scheme matches whatever its case, and the link is handed on as it was typed.
  EXPECT_EQ(current->json(), nlohmann::json({"QuillMoor://open/1"}));

  // Listening has to start before the arguments are handled, or the event would be missed.
  h.page().listen("deep-link://new-url");
  // Only "quillmoor:" passes: the others are a program name, a plain path, a longer scheme and a
  // link with a control character.
  p->handle_arguments(*h.app, {"quillmoor", "/a/file.txt", "quillmoorx://no", "quillmoor:", "quillmoor://b\n"});
  // Arguments without a link send no event, so the count below stays at one.
  p->handle_arguments(*h.app, {"quillmoor", "/a/file.txt"});
  h.loop->pump();
  ASSERT_EQ(h.page().events().size(), 1u);
  EXPECT_EQ(h.page().events()[0].payload, nlohmann::json({"quillmoor:"}));

  ASSERT_TRUE(p->register_all());
  // The entry lands below the XDG_DATA_HOME set above and carries the name of the running test
  // program.
  EXPECT_TRUE(fs::exists(tmp / "data" / "applications" / (current_exe().filename().string() + "-handler.desktop")));
}

}  // namespace
}  // namespace qm::deep_link
