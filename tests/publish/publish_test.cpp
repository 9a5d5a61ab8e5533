// Captions and pictures beside a saved video: the payload and its headers, the video and name
// checks in their order, the page's file-system scope, free names and the write itself.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include "file_scope/grants.h"
#include "file_scope/scope.h"
#include "publish/publish.h"
#include "shell/fixture.h"
#include "support/temp_dir.h"

namespace qm::publish {
namespace {

using shell::testing::Harness;

// A file that cannot be opened reads as an empty string, so compare with non-empty text when the
// file must exist.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every byte outside letters, digits and "-._~/" as %XX, as the page sends a path.
std::string encode(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and %02X
  // would print a sign-extended number. The two bytes of "é" become %C3%A9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Every test starts with an application that has the file-system plugin and a Films folder holding
// one allowed video, clip.mp4. Requests go through publish_write_beside with the real payload
// type, so the header, scope and name checks all take part.
class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder b;
    // scope() dereferences what scope_of finds for the application, so the plugin has to be
    // registered before the build.
    b.plugin(file_scope::make_fs_plugin({}));
    h_ = shell::testing::build(std::move(b));
    films_ = tmp_ / "Films";
    fs::create_directories(films_);
    // This needs both the built application, for its scope, and films_, so it comes last.
    video_ = chosen(films_ / "clip.mp4");
  }

  file_scope::FsScope& scope() { return *file_scope::scope_of(*h_.app); }

  // Creates missing parent folders and overwrites an existing file. The stream is a temporary, so
  // the text is flushed and the file closed before the function returns.
  fs::path touch(const fs::path& path, std::string_view text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A video the user saved through the application: it exists and the scope allows it.
  fs::path chosen(const fs::path& path) {
    touch(path, "video");
    // An ASSERT macro cannot be used in a function that returns a value, so a failure here is
    // recorded and the test goes on.
    EXPECT_TRUE(scope().allow_file(path));
    return path;
  }

  static shell::Payload raw(std::string bytes, shell::Headers headers) {
    return shell::RawPayload{std::move(bytes), std::move(headers)};
  }
  // Escapes both the path and the name, so tests can pass plain text. Tests of the escaping itself
  // build their headers through raw() instead.
  static shell::Payload beside(const fs::path& video, std::string_view name, std::string bytes = "WEBVTT\n") {
    return raw(std::move(bytes), {{"x-video", encode(video.string())}, {"x-name", encode(name)}});
  }
  Result<std::string> call(const shell::Payload& payload) { return publish_write_beside(*h_.app, payload); }
  // Turns success into "wrote " plus the final name, so one table of strings can cover both
  // accepted and refused requests.
  std::string refusal(const shell::Payload& payload) {
    auto r = call(payload);
    return r ? "wrote " + *r : r.message();
  }
  // Counts the video too: an untouched Films folder gives 1.
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(films_), fs::directory_iterator{}));
  }

  // Members are destroyed in reverse order, so the application goes before the temporary folder it
  // works in.
  test::TempDir tmp_{"qm-publish"};
  Harness h_;
  fs::path films_, video_;
};

TEST_F(Publish, WritesTheBytesBesideTheChosenVideoUnderItsOwnName) {
  auto r = call(beside(video_, "clip.srt", "1\n00:00:00,000 --> 00:00:01,000\nhi\n"));
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(*r, "clip.srt");
  EXPECT_EQ(read_text(films_ / "clip.srt"), "1\n00:00:00,000 --> 00:00:01,000\nhi\n");

  // The name keeps its case, and a path with spaces and non-ASCII letters arrives escaped.
  const fs::path other = chosen(tmp_ / "Mes films" / "été.MKV");
  r = call(beside(other, "Poster Été.PNG", "png"));
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(*r, "Poster Été.PNG");
  EXPECT_EQ(read_text(tmp_ / "Mes films" / "Poster Été.PNG"), "png");
}

TEST_F(Publish, TakenNamesAreSkippedAndNeverReplaced) {
  touch(films_ / "clip.srt", "first");
  touch(films_ / "clip (2).srt", "second");
  // A link (even a dangling one) under a candidate name is a taken name, not a way elsewhere.
  fs::create_symlink(tmp_ / "nowhere.srt", films_ / "clip (3).srt");
  // clip.srt, (2) and (3) are all taken, so the fourth candidate is the first free one.
  auto r = call(beside(video_, "clip.srt", "third"));
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(*r, "clip (4).srt");
  EXPECT_EQ(read_text(films_ / "clip.srt"), "first");
  EXPECT_EQ(read_text(films_ / "clip (2).srt"), "second");
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(tmp_ / "nowhere.srt"));
  EXPECT_EQ(read_text(films_ / "clip (4).srt"), "third");

  // The numbered form cuts at the last dot and keeps the extension's case.
  EXPECT_EQ(candidate_names("a.b.JPG")[1], "a.b (2).JPG");
  // The plain name is the first candidate and the numbers run from 2 to 100, which makes 100 names
  // in all.
  EXPECT_EQ(candidate_names("a.b.JPG").back(), "a.b (100).JPG");
  EXPECT_EQ(candidate_names("a.b.JPG").size(), 100u);
}

TEST_F(Publish, AllHundredNamesTakenWritesNothing) {
  for (const auto& name : candidate_names("clip.vtt")) touch(films_ / name, "old");
  // Comparing the count also catches a stray file left under some other name.
  const size_t before = entries();
  EXPECT_EQ(refusal(beside(video_, "clip.vtt")), "no free file name");
  EXPECT_EQ(entries(), before);
  // The first number past the end of the list must not be tried.
  EXPECT_FALSE(fs::exists(films_ / "clip (101).vtt"));
}

TEST_F(Publish, NamesAreJudgedByTheirRulesThenByTheirKind) {
  const std::string bad = "that is not a file name this can write";
  const std::string kind = "only captions and pictures are written beside a video";
  // 196 + 4 = 200 bytes is the longest name accepted. With one more "x" the ending is wrong as
  // well, yet the reply is about the name, which shows that the name rules run before the kind
  // check.
  const std::string longest = std::string(196, 'n') + ".srt";
  // The kind is taken from the last extension without regard to case, so Clip.SRT passes and
  // clip.srt.exe does not. The name with a NUL is given its length, 9, because a plain literal
  // would end at the NUL.
  const struct {
    std::string name;
    std::string reply;
  } cases[] = {
      {"Clip.SRT", "wrote Clip.SRT"},
      {"still.jpeg", "wrote still.jpeg"},
      {"thumb.jpg", "wrote thumb.jpg"},
      {longest, "wrote " + longest},
      {longest + "x", bad},
      {"", bad},
      {".srt", bad},
      {"..", bad},
      {"../clip.srt", bad},
      {"..\\clip.srt", bad},
      {"sub/clip.srt", bad},
      {"clip.srt ", bad},
      {std::string("cl\0ip.srt", 9), bad},
      {"cl\nip.srt", bad},
      {"cl\x7fip.srt", bad},
      {"cl\xc2\x85ip.srt", bad},  // U+0085
      {"c:lip.srt", bad},
      {"c*lip.srt", bad},
      {"c?lip.srt", bad},
      {"c\"lip.srt", bad},
      {"c<l>ip.srt", bad},
      {"c|lip.srt", bad},
      {"clip.txt", kind},
      {"clip.gif", kind},
      {"clip.webp", kind},
      {"clip", kind},
      {"clip.srt.exe", kind},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(beside(video_, c.name)), c.reply) << c.name;
  // Only the accepted names reached the folder.
  EXPECT_EQ(entries(), 5u);
}

TEST_F(Publish, OnlyExistingVideosTheScopeAllowsAreUsed) {
  const std::string not_video = "that is not a video the app saved";
  // It exists, but the scope was never told about it.
  const fs::path never_chosen = touch(films_ / "other.mp4");
  const fs::path gone = chosen(films_ / "gone.webm");
  // Removed after it was allowed, so it passes the scope check and fails only on existence.
  fs::remove(gone);
  // A folder with a video's name is allowed by the scope too, and must still be refused because it
  // is not a file.
  fs::create_directories(films_ / "folder.mov");
  ASSERT_TRUE(scope().allow_file(films_ / "folder.mov"));
  // Existing and allowed, so its ending is the only ground for refusal.
  const fs::path avi = chosen(films_ / "movie.avi");
  // Rows run in order and share one folder, so the second success gets clip (2).srt. The replies
  // show the order of the checks: form of the path, then scope, then existence. A relative path, a
  // bare ".mp4" and a trailing slash fail on form. The row with a NUL ends in .mp4 and would look
  // like the allowed clip.mp4 to code that stops at the NUL, but the scope refuses it.
  const struct {
    std::string video;
    std::string reply;
  } cases[] = {
      {chosen(films_ / "movie.MKV").string(), "wrote clip.srt"},
      {chosen(films_ / "a.m4v").string(), "wrote clip (2).srt"},
      {avi.string(), not_video},
      {"Films/clip.mp4", not_video},
      {"clip.mp4", not_video},
      {(films_ / ".mp4").string(), not_video},
      {(films_ / "clip.mp4" / "").string(), not_video},
      {never_chosen.string(), "that video was not chosen in this app"},
      {(films_ / "clip.mp4").string() + std::string("\0.mp4", 5), "that video was not chosen in this app"},
      {gone.string(), "the video is not there"},
      {(films_ / "folder.mov").string(), "the video is not there"},
  };
  for (const auto& c : cases) {
    shell::Payload p = raw("1", {{"x-video", encode(c.video)}, {"x-name", "clip.srt"}});
    EXPECT_EQ(refusal(p), c.reply) << c.video;
  }
}

TEST_F(Publish, ATargetTheScopeForbidsIsRefusedByItsFirstName) {
  ASSERT_TRUE(scope().forbid_file(films_ / "clip.srt"));
  EXPECT_EQ(refusal(beside(video_, "clip.srt")), "the page may not write there");
  // A forbidden first name ends the request; the numbered names are not tried as a way round it.
  EXPECT_FALSE(fs::exists(films_ / "clip (2).srt"));
  // Only the one file was forbidden, so another name in the same folder still works.
  EXPECT_EQ(call(beside(video_, "clip.vtt")).value_or("?"), "clip.vtt");

  // A video in a forbidden folder is not one the page may reach at all.
  const fs::path locked = chosen(tmp_ / "Locked" / "v.mp4");
  // Forbidding the folder outweighs the earlier permission for the file in it.
  ASSERT_TRUE(scope().forbid_directory(tmp_ / "Locked", true));
  EXPECT_EQ(refusal(beside(locked, "v.srt")), "that video was not chosen in this app");
  EXPECT_FALSE(fs::exists(tmp_ / "Locked" / "v.srt"));
}

TEST_F(Publish, HeadersMustBePresentPrintableAndStrictlyEscaped) {
  const std::string video = encode(video_.string());
  // A header that cannot be decoded gets the same reply as an absent one. That covers bad or
  // cut-off escapes, raw non-ASCII or control bytes, and escapes that do not form UTF-8: in %C3%28
  // the first byte needs a continuation byte and 28 is not one. When both headers are bad, x-video
  // is reported, as it is read first.
  const struct {
    shell::Headers headers;
    std::string reply;
  } cases[] = {
      {{{"x-name", "clip.srt"}}, "missing x-video"},
      {{{"x-video", video}}, "missing x-name"},
      {{}, "missing x-video"},
      {{{"x-video", video}, {"x-name", "%zz.srt"}}, "missing x-name"},
      {{{"x-video", video}, {"x-name", "clip.srt%"}}, "missing x-name"},
      {{{"x-video", video}, {"x-name", "clip.srt%4"}}, "missing x-name"},
      {{{"x-video", video}, {"x-name", "%C3%28.srt"}}, "missing x-name"},
      {{{"x-video", video}, {"x-name", "%FF.srt"}}, "missing x-name"},
      {{{"x-video", video}, {"x-name", "\xc3\xa9.srt"}}, "missing x-name"},
      {{{"x-video", video}, {"x-name", "cl\x01ip.srt"}}, "missing x-name"},
      {{{"x-video", video + "%G1"}, {"x-name", "%zz"}}, "missing x-video"},
      // Decoded separators and NUL reach the name rules, which refuse them.
      {{{"x-video", video}, {"x-name", "..%2Fclip.srt"}}, "that is not a file name this can write"},
      {{{"x-video", video}, {"x-name", "clip%00.srt"}}, "that is not a file name this can write"},
      // A tab is allowed in the header, and the name rules judge it.
      {{{"x-video", video}, {"x-name", "cl\tip.srt"}}, "that is not a file name this can write"},
      // Header names compare without case.
      {{{"X-Video", video}, {"X-NAME", "Cap%20One.vtt"}}, "wrote Cap One.vtt"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(raw("WEBVTT", c.headers)), c.reply) << c.reply;

  // Hex digits of either case decode, and only once: %25 becomes a plain percent sign.
  auto text = header_text({{"x-name", "a%2fb%2F%25"}}, "x-name");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a/b/%");
}

TEST_F(Publish, TheBodyMustBeRawBytesOfOneByteTo64MiB) {
  // JSON with the right keys is refused, since the bytes must come as a raw body.
  EXPECT_EQ(refusal(nlohmann::json{{"x-video", video_.string()}, {"x-name", "clip.srt"}}), "expected the file's bytes");
  // The body is judged before the headers.
  EXPECT_EQ(refusal(raw("", {})), "that file is empty or too large");
  EXPECT_EQ(refusal(beside(video_, "clip.srt", "")), "that file is empty or too large");
  // One byte over the limit is refused, while exactly the limit is accepted below.
  EXPECT_EQ(refusal(beside(video_, "clip.srt", std::string(kMaxFileBytes + 1, 'b'))), "that file is empty or too large");
  // Only the video is there, so no refused body left a file behind.
  EXPECT_EQ(entries(), 1u);

  auto r = call(beside(video_, "poster.png", std::string(kMaxFileBytes, 'p')));
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(fs::file_size(films_ / "poster.png"), kMaxFileBytes);
  EXPECT_EQ(refusal(beside(video_, "one.png", "1")), "wrote one.png");
}

TEST_F(Publish, TwoWritersOfOneNameEndWithTwoFiles) {
  // Both start as failures, so a call that never stored its result would be noticed. Each thread
  // writes only its own result, and they are read after both joins, so no lock is needed.
  Result<std::string> a = fail("not run"), b = fail("not run");
  std::thread first([&] { a = call(beside(video_, "clip.srt", "A")); });
  std::thread second([&] { b = call(beside(video_, "clip.srt", "B")); });
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.message();
  ASSERT_TRUE(b) << b.message();
  // Either thread may get the plain name. What matters is that the names differ and each file
  // holds its own writer's byte.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(read_text(films_ / *a), "A");
  EXPECT_EQ(read_text(films_ / *b), "B");
}

TEST_F(Publish, CreateFailuresCarryTheSystemsText) {
  // Called directly, because through publish_write_beside a missing folder would already be
  // refused as a missing video.
  auto r = write_beside_video(films_ / "no such folder", "clip.srt", "x");
  ASSERT_FALSE(r);
  // The expected text is built from the error number, so it follows the system's own wording.
  EXPECT_EQ(r.message(), "could not write the file: " + std::error_code(ENOENT, std::generic_category()).message());
  // A regular file where the folder should be.
  r = write_beside_video(video_, "clip.srt", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "could not write the file: " + std::error_code(ENOTDIR, std::generic_category()).message());
}

}  // namespace
}  // namespace qm::publish
