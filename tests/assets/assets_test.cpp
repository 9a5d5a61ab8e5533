// Answers of the front-end scheme: lookup with its fallbacks, MIME types, refused paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/asset_store.h"
#include "assets/mime.h"
#include "pack.h"

namespace qm::assets {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The page carries the script placeholder, so serving it has something to replace. The text inside
// the quotes has to equal kScriptNoncePlaceholder, which the policy tests search for in the served
// body.
const std::string kIndex = "<!doctype html><script nonce=\"__QM_SCRIPT_NONCE__\">go()</script>";

struct Fixture : ::testing::Test {
  // Holds the packed bytes that store is opened over. It is declared before store, so it is
  // destroyed after it.
  std::string image;
  EmbeddedAssetStore store;

  // Packs a small front end in memory and opens a store on it. A failed ASSERT here ends the
  // set-up, and the test body is then not run. There is no "/index.html" in the pack, which is why
  // unknown paths can end as 404; a root page would answer them instead.
  void SetUp() override {
    auto packed = asset_pack::pack({
        {"/app/index.html", kIndex},
        {"/app/splashscreen.html", "<p>splash</p>"},
        {"/404.html", "<p>not found</p>"},
        {"/app/version.json", "{}"},
        {"/assets/main-1a2b3c4d.js", "export {};"},
        {"/fonts/my font.woff2", "wOF2"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/docs/guide.html", "<p>guide</p>"},
    });
    ASSERT_TRUE(packed) << packed.message();
    // The move comes before open, because open is given the address of image's own buffer.
    image = std::move(*packed);
    auto opened = EmbeddedAssetStore::open({reinterpret_cast<const std::byte*>(image.data()), image.size()});
    ASSERT_TRUE(opened) << opened.message();
    store = *opened;
  }

  // Gives the first header with exactly this name, or an empty string when the response has none,
  // so a missing policy shows up as a failed comparison in the caller.
  std::string csp(const Response& r) {
    for (const auto& [name, value] : r.headers)
      if (name == "Content-Security-Policy") return value;
    return {};
  }
};

TEST_F(Fixture, ServesFilesWithTheFallbacksOfTheRouter) {
  struct Case {
    std::string request;
    std::string body;  // empty: not found
  };
  // The rows cover each step of the lookup. A query and fragment are cut off first, so
  // "/app/version.json?x=1#top" finds "/app/version.json". Names are case-sensitive, and
  // "/app/index.htm" shows that a near miss is not completed.
  const Case cases[] = {
      {"/app/index.html", "<!doctype html>"},
      {"/app/", "<!doctype html>"},  // "/app/" -> "/app" -> "/app/index.html"
      {"/app", "<!doctype html>"},
      {"//app/index.html", "<!doctype html>"},  // exactly one leading "/"
      {"/app/splashscreen", "<p>splash</p>"},   // + ".html"
      {"/docs", "<p>docs</p>"},
      {"/docs/guide", "<p>guide</p>"},
      {"/app/version.json", "{}"},
      {"/app/version.json?x=1#top", "{}"},
      {"/fonts/my%20font.woff2", "wOF2"},
      {"/app/%69ndex.html", "<!doctype html>"},  // percent-decoded
      {"/", ""},  // "index.html" is not in this store
      {"", ""},
      {"/missing.js", ""},
      {"/App/index.html", ""},
      {"/app/index.htm", ""},
  };
  for (const auto& c : cases) {
    auto r = serve(store, c.request);
    if (c.body.empty()) {
      EXPECT_EQ(r.status, 404) << c.request;
      // The body stays empty although the store holds a "/404.html": that page is not used as an
      // answer to a miss.
      EXPECT_THAT(r.body, IsEmpty()) << c.request;
      EXPECT_THAT(r.headers, IsEmpty()) << c.request;
    } else {
      EXPECT_EQ(r.status, 200) << c.request;
      // Only the start is compared, since the rest of the index page contains a nonce that differs
      // from one response to the next.
      EXPECT_THAT(r.body, ::testing::StartsWith(c.body)) << c.request;
    }
  }
}

// With an "/index.html" in the store, a path that matches nothing gets that page with status 200,
// even "/deep/nowhere/". The fixture's own store has no such page, so this test packs another one.
TEST_F(Fixture, TheRootFallsBackToIndexHtmlWhenTheStoreHasOne) {
  auto packed = asset_pack::pack({{"/index.html", "<p>root</p>"}});
  ASSERT_TRUE(packed);
  // packed stays in scope and unmoved while root is used, because root is opened over its bytes.
  auto root = EmbeddedAssetStore::open({reinterpret_cast<const std::byte*>(packed->data()), packed->size()});
  ASSERT_TRUE(root);
  for (const char* request : {"/", "", "/index.html", "/nowhere", "/deep/nowhere/"}) {
    auto r = serve(*root, request);
    EXPECT_EQ(r.status, 200) << request;
    EXPECT_EQ(r.body, "<p>root</p>") << request;
  }
}

TEST_F(Fixture, BadRequestsAreNotFoundEvenWhenTheyNameAStoredFile) {
  const std::string long_path = "/app/" + std::string(kMaxRequestPath, 'a');
  // The path is kMaxRequestPath slashes plus the 14 characters of "app/index.html", so it is 14
  // over the limit. Without the limit, its leading slashes would be reduced to one and the stored
  // page found.
  const std::string long_but_stored = std::string(kMaxRequestPath, '/') + "app/index.html";
  // Dot segments are refused rather than resolved: "/app/../404.html" would otherwise reach a
  // stored file. The same holds for their encoded forms, for encoded slashes, backslashes and
  // control characters, and for escapes that are cut short or not hexadecimal. "%00" is plain text
  // here, so the C strings do not end early.
  const char* cases[] = {
      "/../etc/passwd",
      "/app/../404.html",
      "/app/./index.html",
      "/app/..",
      "/app/%2e%2e/404.html",
      "/app/%2E/index.html",
      "/app%2Findex.html",
      "/app%2findex.html",
      "/app%5Cindex.html",
      "/app\\index.html",
      "/app/index.html%00",
      "/app/index.html%00.png",
      "/app/%0aindex.html",
      "/app/index.html%",
      "/app/index.html%4",
      "/app/%zzindex.html",
  };
  for (const char* request : cases) {
    auto r = serve(store, request);
    EXPECT_EQ(r.status, 404) << request;
    EXPECT_THAT(r.body, IsEmpty()) << request;
  }
  EXPECT_EQ(serve(store, long_path).status, 404);
  EXPECT_EQ(serve(store, long_but_stored).status, 404);
  // Dropping the first 14 slashes leaves exactly kMaxRequestPath characters, which is still
  // accepted: the limit is inclusive.
  EXPECT_EQ(serve(store, long_but_stored.substr(long_but_stored.size() - kMaxRequestPath)).status, 200);
}

TEST_F(Fixture, PagesCarryThePolicyWithFreshNoncesAndOtherFilesDoNot) {
  auto first = serve(store, "/app/");
  // The same page is requested twice, to show that a nonce belongs to one response and is not kept
  // for the next.
  auto second = serve(store, "/app/");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.mime, "text/html; charset=utf-8");
  EXPECT_THAT(first.body, Not(HasSubstr(kScriptNoncePlaceholder)));
  auto nonce_of = [](const std::string& body) {
    // The 7 is the length of the searched text including its opening quote, so a body with
    // nonce="42" gives 42. The body must contain such an attribute.
    auto at = body.find("nonce=\"") + 7;
    return body.substr(at, body.find('"', at) - at);
  };
  const auto nonce = nonce_of(first.body);
  EXPECT_NE(nonce, nonce_of(second.body));
  // A browser runs the inline script only if the nonce in the page and the one in the header are
  // the same.
  EXPECT_THAT(csp(first), HasSubstr("'nonce-" + nonce + "'"));
  EXPECT_THAT(csp(first), HasSubstr("default-src 'self';"));

  auto script = serve(store, "/assets/main-1a2b3c4d.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body, "export {};");
  EXPECT_THAT(script.headers, IsEmpty());

  auto splash = serve(store, "/app/splashscreen.html");
  // The hash follows the configured sources directly, with no nonce between them, because this
  // page has no placeholder.
  EXPECT_THAT(csp(splash), HasSubstr("script-src 'self' 'wasm-unsafe-eval' quillmoor-app://localhost 'sha256-"));
}

TEST_F(Fixture, APolicyOfTheCallersOwnIsUsed) {
  CspDirectiveMap map;
  map["default-src"] = DirectiveSources::inline_text("'none'");
  auto r = serve(store, "/app/", {.directives = &map, .no_extend = {"script-src"}});
  // The whole header is compared: the caller's map replaces the compiled one instead of being
  // merged with it, and no script-src is added, as no_extend names it.
  EXPECT_EQ(csp(r), "default-src 'none'");
  // A directive that is not extended keeps its placeholder in the page.
  EXPECT_THAT(r.body, HasSubstr(kScriptNoncePlaceholder));
}

TEST(Mime, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The extension is matched without regard to case, and only the last one counts, so
  // ".traineddata.gz" is gzip. A dot in a directory name, as in "/a.b/README", is no extension. An
  // absent, empty or unknown extension gives the general binary type.
  const Case cases[] = {
      {"/app/index.html", "text/html; charset=utf-8"},
      {"/a/b.JS", "text/javascript; charset=utf-8"},
      {"/x.mjs", "text/javascript; charset=utf-8"},
      {"/s.css", "text/css; charset=utf-8"},
      {"/app/version.json", "application/json"},
      {"/pdf/decoder.wasm", "application/wasm"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/fonts/a.woff", "font/woff"},
      {"/fonts/a.ttf", "font/ttf"},
      {"/logo/tray.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/icons/a.svg", "image/svg+xml"},
      {"/sounds/click.wav", "audio/wav"},
      {"/fonts/LICENSE.txt", "text/plain; charset=utf-8"},
      {"/ocr/eng.traineddata.gz", "application/gzip"},
      {"/README", "application/octet-stream"},
      {"/a.b/README", "application/octet-stream"},
      {"/file.", "application/octet-stream"},
      {"/file.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace qm::assets
