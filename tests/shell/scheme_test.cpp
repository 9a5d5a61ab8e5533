/*
 * Checks how request addresses are taken apart and how files and folders are found from them. The
 * first tests cover the pure functions for path, query, percent-decoding and origin. The directory
 * tests build a small site in a temporary folder, with a secret file beside it, and ask the asset
 * source for pages and for ways out of the folder. The last one points the XDG variables at test
 * folders and puts them back, since the environment is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/paths.h"
#include "shell/asset_source.h"
#include "shell/paths.h"
#include "shell/scheme.h"

namespace qm::shell {
namespace {

namespace fs = std::filesystem;

// An address without a path gives "/", the fragment belongs to neither part, and the path stays
// percent-encoded: "/a%20b" is not decoded here. "about:blank" has no host, so its path has no
// leading slash.
TEST(Scheme, PathAndQueryOfRequestUris) {
  struct Case {
    std::string uri, path, query;
  };
  for (const auto& c : std::vector<Case>{
           {"quillmoor-app://localhost/app/", "/app/", ""},
           {"quillmoor-app://localhost", "/", ""},
           {"ipc://localhost/close_splashscreen?x=1#f", "/close_splashscreen", "x=1"},
           {"quillstream://localhost/a%20b?range=1-2", "/a%20b", "range=1-2"},
           {"about:blank", "blank", ""},
       }) {
    SchemeRequest r;
    r.uri = c.uri;
    EXPECT_EQ(r.path(), c.path) << c.uri;
    EXPECT_EQ(r.query(), c.query) << c.uri;
  }
}

TEST(Scheme, PercentDecoding) {
  std::string out;
  EXPECT_TRUE(percent_decode("a%20b%2Fc%e2%82%ac", out));
  EXPECT_EQ(out, "a b/c\xe2\x82\xac");
  // A percent sign must be followed by two hex digits; anything else makes the call return false.
  for (std::string_view bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_FALSE(percent_decode(bad, out)) << bad;
}

TEST(Scheme, OriginsOfUrls) {
  EXPECT_EQ(url_origin("quillmoor-app://localhost/app/index.html"), "quillmoor-app://localhost");
  EXPECT_EQ(url_origin("HTTPS://Example.com:8443/x?y"), "https://example.com:8443");
  EXPECT_EQ(url_origin("https://user:pw@evil.example/"), "https://evil.example");
  EXPECT_EQ(url_origin("about:blank"), "");
  EXPECT_EQ(url_origin("quillmoor-app://localhost"), "quillmoor-app://localhost");
}

class DirectorySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test runs side by side from sharing this folder.
    root_ = fs::temp_directory_path() / ("qm-assets-" + std::to_string(::getpid()));
    // Opening an ofstream does not create folders, so "app" has to exist before files are written
    // into it.
    fs::create_directories(root_ / "app");
    write("index.html", "root index");
    write("app/index.html", "<main>");
    write("app/splashscreen.html", "<splash>");
    write("app/style.css", "body{}");
    fs::create_directories(root_.parent_path() / "qm-secret");
    std::ofstream(root_.parent_path() / "qm-secret" / "key.txt") << "secret";
  }
  void TearDown() override {
    fs::remove_all(root_);
    fs::remove_all(root_.parent_path() / "qm-secret");
  }
  void write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  fs::path root_;
};

// A path may name a file, a folder whose index.html is served, or a page without its ".html", as
// "/app/splashscreen" does. An unknown route gets the root index with status 200, so the page's
// own router can handle it.
TEST_F(DirectorySourceTest, ServesFilesWithTheRouterFallbacks) {
  DirectoryAssetSource source(root_);
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string mime;
  };
  for (const auto& c : std::vector<Case>{
           {"/app/", 200, "<main>", "text/html; charset=utf-8"},
           {"/app", 200, "<main>", "text/html; charset=utf-8"},
           {"/app/splashscreen.html", 200, "<splash>", "text/html; charset=utf-8"},
           {"/app/splashscreen", 200, "<splash>", "text/html; charset=utf-8"},
           {"/app/style.css", 200, "body{}", "text/css; charset=utf-8"},
           {"/", 200, "root index", "text/html; charset=utf-8"},
           {"/some/route", 200, "root index", "text/html; charset=utf-8"},
       }) {
    auto r = source.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.mime, c.mime) << c.path;
  }
}

TEST_F(DirectorySourceTest, NeverLeavesItsFolder) {
  DirectoryAssetSource source(root_);
  // The ways out are plain, percent-encoded and with backslashes; the last two are an encoded zero
  // byte and a broken escape. Each must give 404 and not the root index that an unknown route
  // gets.
  for (std::string_view path : {"/../qm-secret/key.txt", "/app/../../qm-secret/key.txt", "/%2e%2e/qm-secret/key.txt",
                                "/app/%2E%2E%2F%2E%2E%2Fqm-secret%2Fkey.txt", "/..\\qm-secret\\key.txt", "/app/%00",
                                "/%zz"}) {
    auto r = source.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
}

TEST(Mime, TypesByExtension) {
  EXPECT_EQ(mime_for_path("/assets/x.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_for_path("/a.wasm"), "application/wasm");
  EXPECT_EQ(mime_for_path("/fonts/a.woff2"), "font/woff2");
  // The dot is in a folder's name, so the file has no extension and gets the general type.
  EXPECT_EQ(mime_for_path("/dir.v2/file"), "application/octet-stream");
}

TEST(PathResolver, FoldersUnderTheIdentifier) {
  // The value is copied into a string because a later `setenv` may invalidate the pointer that
  // `getenv` returned.
  auto saved = [](const char* n) { const char* v = std::getenv(n); return v ? std::optional<std::string>(v) : std::nullopt; };
  auto config = saved("XDG_CONFIG_HOME"), data = saved("XDG_DATA_HOME"), cache = saved("XDG_CACHE_HOME");
  ::setenv("XDG_CONFIG_HOME", "/tmp/qm-x/config", 1);
  ::setenv("XDG_DATA_HOME", "/tmp/qm-x/data", 1);
  ::setenv("XDG_CACHE_HOME", "/tmp/qm-x/cache", 1);
  // Created after the variables are set, so that it can only see the test folders.
  PathResolver paths;
  EXPECT_EQ(paths.app_config_dir().value(), fs::path("/tmp/qm-x/config/com.quillmoor.quillmoor"));
  EXPECT_EQ(paths.app_data_dir().value(), fs::path("/tmp/qm-x/data/com.quillmoor.quillmoor"));
  EXPECT_EQ(paths.app_local_data_dir().value(), paths.app_data_dir().value());
  EXPECT_EQ(paths.app_cache_dir().value(), fs::path("/tmp/qm-x/cache/com.quillmoor.quillmoor"));
  EXPECT_EQ(paths.app_log_dir().value(), fs::path("/tmp/qm-x/data/com.quillmoor.quillmoor/logs"));
  // A variable that was not set before is removed again, because an empty value is not the same as
  // none.
  auto restore = [](const char* n, const std::optional<std::string>& v) { v ? (void)::setenv(n, v->c_str(), 1) : (void)::unsetenv(n); };
  restore("XDG_CONFIG_HOME", config);
  restore("XDG_DATA_HOME", data);
  restore("XDG_CACHE_HOME", cache);
}

}  // namespace
}  // namespace qm::shell
