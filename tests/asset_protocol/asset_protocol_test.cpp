// The "asset" scheme through the headless shell: only admitted files are served, byte ranges as
// media elements ask for them, and nothing about other files leaks out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "asset_protocol/asset_protocol.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm::asset_protocol {
namespace {

namespace fs = std::filesystem;

// Slashes are encoded too, so "/tmp/a b" becomes the single segment "%2Ftmp%2Fa%20b".
std::string encode_path(const fs::path& path) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  // The bytes must be unsigned: a negative char would be invalid for isalnum and would index
  // outside the hex table.
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Members are destroyed in reverse order, so the harness goes before the scope and the folder it
// works with. The scope is shared with the shell, which lets a test admit files after the shell is
// built.
struct Fixture {
  test::TempDir dir{"qm-asset"};
  std::shared_ptr<AssetScope> scope = std::make_shared<AssetScope>();
  shell::testing::Harness h;

  Fixture() {
    shell::Builder builder;
    builder.manage(scope);
    register_asset_scheme(builder);
    h = shell::testing::build(std::move(builder));
  }

  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = dir.path() / name;
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the bytes are written
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Fetches the file and waits for the answer, so the returned call can be read at once. Without
  // encoding, the leading slash is dropped because the address already ends in one.
  shell::headless::CallPtr get(const fs::path& path, shell::Headers headers = {}, bool encoded = true) {
    auto call = h.page().fetch("asset://localhost/" + (encoded ? encode_path(path) : path.string().substr(1)), "GET",
                               std::move(headers));
    EXPECT_TRUE(h.wait(call));
    return call;
  }
};

// Names are compared with exact case. A missing header and an empty one both give "", which the
// tests use to check that a header is absent.
std::string header(const shell::headless::Call& call, std::string_view name) {
  for (const auto& [k, v] : call.headers)
    if (k == name) return v;
  return {};
}

TEST(AssetScheme, ServesOnlyAdmittedFilesWholeOrInRanges) {
  Fixture f;
  std::string bytes;
  // The pattern repeats every 251 bytes, so a slice taken at a slightly wrong offset does not
  // match the expected one.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 251);
  const fs::path clip = f.file("media/clip.mp4", bytes);

  // A file that exists but is not admitted gets 404, so the answer does not reveal that it is
  // there.
  EXPECT_EQ(f.get(clip)->status, 404) << "not admitted yet";
  ASSERT_TRUE(f.scope->allow_file(clip));

  auto whole = f.get(clip);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->mime, "video/mp4");
  EXPECT_EQ(whole->body, bytes);
  EXPECT_EQ(header(*whole, "accept-ranges"), "bytes");
  EXPECT_EQ(f.get(clip, {}, false)->body, bytes) << "an unencoded path names the same file";

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // Both ends of a range are included, so 0-9 is ten bytes. A suffix counts from the end: -5 of
  // 1000 starts at 995, and a longer one than the file gives all of it. An end past the file is
  // cut to 999, but a start at 1000 has no byte to give and gets 416. An empty content range here
  // means the header must be missing.
  const Case cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/1000", bytes.substr(0, 10)},
      {"bytes=990-", 206, "bytes 990-999/1000", bytes.substr(990)},
      {"bytes=-5", 206, "bytes 995-999/1000", bytes.substr(995)},
      {"bytes=-5000", 206, "bytes 0-999/1000", bytes},
      {"bytes=995-5000", 206, "bytes 995-999/1000", bytes.substr(995)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=-0", 416, "bytes */1000", ""},
      // Not one byte range: ignored, the whole file.
      {"bytes=0-1,5-6", 200, "", bytes},
      {"items=0-1", 200, "", bytes},
      {"bytes=9-2", 200, "", bytes},
      {"bytes=x-", 200, "", bytes},
  };
  for (const auto& c : cases) {
    auto r = f.get(clip, {{"range", c.range}});
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(header(*r, "content-range"), c.content_range) << c.range;
    EXPECT_EQ(r->body, c.body) << c.range;
  }
}

TEST(AssetScheme, LargeFilesComeInBoundedChunks) {
  Fixture f;
  const uint64_t size = kMaxWholeFileBytes + 4096;
  const fs::path big = f.dir.path() / "big.webm";
  {
    std::ofstream out(big, std::ios::binary);
    // Seeking to the last position and writing one byte gives the file its full size without
    // writing the rest, which reads as zeros.
    out.seekp(static_cast<std::streamoff>(size - 1));
    out.put('z');
  }
  ASSERT_TRUE(f.scope->allow_file(big));
  // An open-ended range is answered with only the first chunk; the content range carries the full
  // size, so the client can ask for the rest.
  auto open = f.get(big, {{"range", "bytes=0-"}});
  EXPECT_EQ(open->status, 206);
  EXPECT_EQ(open->body.size(), kMaxRangeBytes);
  EXPECT_EQ(header(*open, "content-range"), "bytes 0-" + std::to_string(kMaxRangeBytes - 1) + "/" + std::to_string(size));
  auto no_range = f.get(big);
  // Even without a range header the answer is partial, because the file is above the limit for
  // sending it whole.
  EXPECT_EQ(no_range->status, 206);
  EXPECT_EQ(no_range->body.size(), kMaxRangeBytes);
  auto tail = f.get(big, {{"range", "bytes=-1"}});
  // The only nonzero byte is the last, so this also shows that offsets are right near the end of a
  // large file.
  EXPECT_EQ(tail->body, "z");
}

TEST(AssetScheme, NothingOutsideTheScopeIsReachable) {
  Fixture f;
  const fs::path allowed = f.file("media/a.png", "PNG");
  const fs::path secret = f.file("secret.txt", "do not read");
  ASSERT_TRUE(f.scope->allow_file(allowed));
  fs::create_symlink(secret, f.dir.path() / "media" / "link.png");

  // The addresses try the file directly, through a link in the admitted file's folder, through
  // "..", and with a zero byte after an admitted path; then come a malformed escape, an empty path
  // and a folder. All must get the same empty 404, so the answer does not tell which of them
  // exist.
  for (const std::string& uri : std::vector<std::string>{
           "asset://localhost/" + encode_path(secret), "asset://localhost/" + encode_path(f.dir.path() / "media" / "link.png"),
        "asset://localhost/" + encode_path(f.dir.path() / "media" / ".." / "secret.txt"),
        "asset://localhost/" + encode_path(allowed) + "%00.png", "asset://localhost/%ZZ", "asset://localhost/",
        "asset://localhost/" + encode_path(f.dir.path() / "media")}) {
    auto r = f.h.page().fetch(uri);
    ASSERT_TRUE(f.h.wait(r)) << uri;
    EXPECT_EQ(r->status, 404) << uri;
    EXPECT_TRUE(r->body.empty()) << uri;
  }
  // The admitted file reached through a link is still the admitted file.
  fs::create_symlink(allowed, f.dir.path() / "via.png");
  EXPECT_EQ(f.get(f.dir.path() / "via.png")->body, "PNG");
  // A file replaced by a link after admission is not followed.
  fs::remove(allowed);
  fs::create_symlink(secret, allowed);
  EXPECT_EQ(f.get(allowed)->status, 404);

  auto post = f.h.page().fetch("asset://localhost/" + encode_path(allowed), "POST");
  ASSERT_TRUE(f.h.wait(post));
  // The method is checked before the file: a GET for this same path was just answered with 404.
  EXPECT_EQ(post->status, 405);
}

TEST(AssetScheme, AParentFolderSwappedForALinkNeverServesTheFileBehindIt) {
  Fixture f;
  // The admitted media/a.png, and an outside folder holding a file of the same name.
  const fs::path allowed = f.file("media/a.png", "PNG");
  f.file("outside/a.png", "SECRET");
  ASSERT_TRUE(f.scope->allow_file(allowed));
  const fs::path media = f.dir.path() / "media";
  const fs::path hidden = f.dir.path() / ".media.real";
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  // Each round moves the real folder away, puts a link to the outside folder in its place, and
  // then undoes both. The flag is read only between rounds, so the thread always ends with the
  // real folder back.
  std::thread swapper([&] {
    while (!stop) {
      ::rename(media.c_str(), hidden.c_str());
      ::symlink((f.dir.path() / "outside").c_str(), media.c_str());
      std::this_thread::yield();
      ::unlink(media.c_str());
      ::rename(hidden.c_str(), media.c_str());
      ++swaps;
    }
  });
  std::map<std::string, int> seen;
  // Runs at least 300 requests and goes on until ten swaps have happened, so the two threads
  // really overlap. The break below ends the loop if the swaps do not come.
  for (int i = 0; i < 300 || swaps < 10; ++i) {
    // Served straight from the handler: the race is between the scheme's steps and the swap.
    shell::SchemeRequest request;
    request.method = "GET";
    request.uri = "asset://localhost/" + encode_path(allowed);
    const auto r = serve_asset(*f.scope, request);
    // Status and body form one key, so a refused request is counted as "404 " with nothing after
    // the space.
    ++seen[std::to_string(r.status) + " " + r.body];
    if (i > 100000) break;
  }
  stop = true;
  // Joined before the last request, which needs the real folder to be in place and no swap still
  // running.
  swapper.join();
  for (const auto& [answer, count] : seen) EXPECT_TRUE(answer == "200 PNG" || answer == "404 ") << answer << " x" << count;
  EXPECT_EQ(f.get(allowed)->body, "PNG");
}

TEST(AssetScheme, OnlyTheApplicationsOwnPagesAreAnswered) {
  Fixture f;
  const fs::path picture = f.file("media/admitted.png", "PNG-BYTES");
  ASSERT_TRUE(f.scope->allow_file(picture));
  const std::string uri = "asset://localhost/" + encode_path(picture);

  auto own = f.get(picture);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->body, "PNG-BYTES");
  EXPECT_EQ(header(*own, "access-control-allow-origin"), "quillmoor-app://localhost") << "no other origin may read it";

  // A frame of another origin inside our page, and a preflight it would make.
  for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
    // The refusal carries no header that allows the other origin, so the frame's page cannot read
    // even the error answer. The file is admitted, which leaves the asking origin as the only
    // reason for the 403.
    auto framed = f.h.page().fetch_from_frame("http://127.0.0.1:8080", uri, method, {{"Range", "bytes=0-3"}});
    ASSERT_TRUE(f.h.wait(framed)) << method;
    EXPECT_EQ(framed->status, 403) << method;
    EXPECT_EQ(framed->body.find("PNG"), std::string::npos) << method;
    EXPECT_EQ(header(*framed, "access-control-allow-origin"), "") << method;
  }
  // Our origin framed inside another page is not the application either, nor is that page.
  f.h.page().navigate("https://evil.example/");
  auto framed_ours = f.h.page().fetch_from_frame("quillmoor-app://localhost", uri);
  auto foreign = f.h.page().fetch(uri);
  for (const auto& call : {framed_ours, foreign}) {
    ASSERT_TRUE(f.h.wait(call));
    EXPECT_EQ(call->status, 403);
    EXPECT_TRUE(call->body.find("PNG") == std::string::npos);
  }
}

TEST(AssetScope, AdmitsRegularFilesByTheirCanonicalPath) {
  test::TempDir dir{"qm-asset-scope"};
  AssetScope scope;
  EXPECT_FALSE(scope.allow_file(dir.path() / "missing.mp3"));
  // Folders cannot be admitted, so there is no way to open up everything beneath one at once.
  EXPECT_FALSE(scope.allow_file(dir.path()));
  std::ofstream(dir.path() / "a.mp3") << "x";
  fs::create_symlink(dir.path() / "a.mp3", dir.path() / "b.mp3");
  ASSERT_TRUE(scope.allow_file(dir.path() / "b.mp3"));
  EXPECT_TRUE(scope.is_allowed(fs::canonical(dir.path() / "a.mp3")));
  // Admitting the link stored the path of its target. The lookup compares the path as given and
  // does not resolve links, so callers must pass the canonical path.
  EXPECT_FALSE(scope.is_allowed(dir.path() / "b.mp3"));
  // The two refused paths left nothing behind, and the link did not add an entry of its own.
  EXPECT_EQ(scope.size(), 1u);
}

}  // namespace
}  // namespace qm::asset_protocol
