/*
 * Checks the conversion of scene and cache files to glb, from reading the request to reporting a
 * failure, with small shell scripts standing in for Blender. ConvertTest::fake writes a script
 * that saves its arguments and then runs the body a test gives it. blender_convert_file starts
 * that script, and the test compares the returned bytes or error with what the script did. Several
 * tests end by counting work folders, since a conversion must leave none behind whether it
 * succeeds or fails.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "blender/blender.h"
#include "fake.h"
#include "support/temp_dir.h"

namespace qm::blender {
namespace {

using namespace testing;
using std::chrono::milliseconds;

TEST(SourceKind, ExactLowerCaseNamesOnly) {
  // A scene gives a present result holding the default kind, which differs from nullopt, the
  // answer for an unknown name.
  EXPECT_EQ(source_kind("blend"), std::optional<SourceKind>(SourceKind()));
  for (const char* kind : {"abc", "usd", "usda", "usdc", "usdz"})
    EXPECT_EQ(source_kind(kind), std::optional<SourceKind>(SourceKind(kind))) << kind;
  // Near misses: names are neither trimmed nor lower-cased, and other 3D formats are refused.
  for (const char* bad : {"ABC", "Blend", "abc ", " usd", "", "glb", "usdz\t", "fbx"})
    EXPECT_EQ(source_kind(bad), std::nullopt) << '"' << bad << '"';
}

shell::Payload raw(std::string bytes, shell::Headers headers = {}) {
  return shell::RawPayload{std::move(bytes), std::move(headers)};
}

TEST(ConvertRequest, ReadsBodyAndKind) {
  auto blend = read_convert_request(raw("data"));
  ASSERT_TRUE(blend);
  EXPECT_EQ(blend->bytes, "data");
  // Without an x-source header the request counts as a scene.
  EXPECT_EQ(blend->kind, std::nullopt);

  auto cache = read_convert_request(raw("data", {{"x-source", "usdz"}}));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->kind, SourceKind("usdz"));

  // A bad header is an error and does not fall back to a scene; the last value holds non-ASCII
  // UTF-8 bytes.
  for (const char* bad : {"USD", "abc ", "caf\xc3\xa9"}) {
    auto r = read_convert_request(raw("data", {{"x-source", bad}}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.message(), "unknown kind of file");
  }
  auto json = read_convert_request(shell::Payload(nlohmann::json::object()));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.message(), "expected the file's bytes");
  // The command itself gives the same message, so the request's error reaches its caller
  // unchanged.
  auto command = blender_convert(shell::Payload(nlohmann::json::object()));
  ASSERT_FALSE(command);
  EXPECT_EQ(command.message(), "expected the file's bytes");
}

TEST(ConversionFailureMessage, MarkerLineOrLastEightLines) {
  struct Case {
    std::string log;
    std::string message;
  };
  // The first marker line wins, with its padding and carriage return removed. Without one, blank
  // lines are dropped and the last eight kept, so ten lines yield 3 to 10. An indented marker, or
  // one with no text after it, is ordinary output.
  const Case cases[] = {
      {"noise\nQUILLMOOR_ERROR   the file has no mesh in it  \r\nQUILLMOOR_ERROR second\n", "the file has no mesh in it"},
      {"a\n\n  \nb\r\nc", "a\nb\nc"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "3\n4\n5\n6\n7\n8\n9\n10"},
      {"  QUILLMOOR_ERROR indented\nQUILLMOOR_ERROR\n", "  QUILLMOOR_ERROR indented\nQUILLMOOR_ERROR"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(conversion_failure_message(c.log), c.message) << c.log;
}

class ConvertTest : public ::testing::Test {
 protected:
  // The fake records its arguments, its program and its input beside the test, then runs `body`.
  fs::path fake(const std::string& body) {
    // The empty loop leaves the final argument in "$last", which is the output path, so bodies can
    // simply write to "$out".
    const std::string record = "printf '%s\\n' \"$@\" > '" + (tmp_ / "args").string() + "'\n" +
                               "for last; do :; done\n" + "out=\"$last\"\n";
    return write_fake(tmp_ / "bin/blender", record + body);
  }
  std::vector<std::string> args() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(tmp_ / "args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static size_t work_folders() {
    size_t n = 0;
    // The process id in the prefix keeps folders of other test processes out of the count.
    const std::string prefix = "quillmoor-blender-" + std::to_string(::getpid()) + "-";
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().starts_with(prefix)) ++n;
    return n;
  }
  test::TempDir tmp_{"qm-blender"};
};

TEST_F(ConvertTest, SceneIsOpenedAndExported) {
  // The body copies convert.py out because the work folder is gone once the conversion returns.
  // Adding "+glb" to the input shows both that the scene's bytes arrived and that the result was
  // read from "$out".
  const auto blender = fake("work=$(dirname \"$out\"); cp \"$work/convert.py\" '" + (tmp_ / "program").string() +
                            "'; cat \"$work/in.blend\" > \"$out\"; printf '+glb' >> \"$out\"; echo QUILLMOOR_OK");
  auto r = blender_convert_file(blender, "scene bytes", std::nullopt, milliseconds(60'000), kMaxGlbBytes);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(*r.glb, "scene bytes+glb");
  const auto a = args();
  // Asserted before indexing, since the checks below reach a[7].
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(a.begin(), a.begin() + 3), (std::vector<std::string>{"-b", "--factory-startup", "--disable-autoexec"}));
  // Only file names are compared, because the folder is a temporary one.
  EXPECT_EQ(fs::path(a[3]).filename(), "in.blend");
  EXPECT_EQ(a[4], "--python");
  EXPECT_EQ(fs::path(a[5]).filename(), "convert.py");
  EXPECT_EQ(a[6], "--");
  EXPECT_EQ(fs::path(a[7]).filename(), "out.glb");
  // The script handed over must be the scene exporter, whole and unchanged.
  EXPECT_EQ(read_text(tmp_ / "program"), scene_export_script());
  EXPECT_EQ(work_folders(), 0u);
}

TEST_F(ConvertTest, CacheIsImportedByTheBaker) {
  const auto blender = fake("work=$(dirname \"$out\"); cp \"$work/convert.py\" '" + (tmp_ / "program").string() +
                            "'; cat \"$work/in.usdz\" > \"$out\"");
  // The kind becomes the input's extension, so "usdz" is stored as in.usdz.
  auto r = blender_convert_file(blender, "cache", SourceKind("usdz"), milliseconds(60'000), kMaxGlbBytes);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(*r.glb, "cache");
  const auto a = args();
  ASSERT_EQ(a.size(), 8u);
  // Unlike a scene, a cache is not opened from the command line. It follows "--", where Blender
  // stops reading options and leaves the rest to the script, so the input sits at a[6] rather than
  // a[3].
  EXPECT_EQ(a[3], "--python");
  EXPECT_EQ(fs::path(a[4]).filename(), "convert.py");
  EXPECT_EQ(a[5], "--");
  EXPECT_EQ(fs::path(a[6]).filename(), "in.usdz");
  EXPECT_EQ(fs::path(a[7]).filename(), "out.glb");
  EXPECT_EQ(read_text(tmp_ / "program"), cache_bake_script());
}

TEST_F(ConvertTest, FailuresBecomeTheirTexts) {
  struct Case {
    std::string body;
    std::string text;
  };
  // Success needs both exit status 0 and a non-empty output file: an empty file fails despite
  // status 0, and a written one fails with status 1. A marker on standard error beats other
  // output. The line with byte 0xFF, which is not valid UTF-8, leaves the detail empty.
  const Case cases[] = {
      // Exit 0 but nothing written: the last log lines of both streams.
      {"echo one; echo two >&2; echo three", "Blender could not convert the file: one\ntwo\nthree"},
      {"echo noise; echo 'QUILLMOOR_ERROR could not read the file: bad' >&2; printf x > \"$out\"; exit 2",
       "Blender could not convert the file: could not read the file: bad"},
      {": > \"$out\"; echo empty", "Blender could not convert the file: empty"},
      {"printf x > \"$out\"; echo failed; exit 1", "Blender could not convert the file: failed"},
      {"printf '\\377bad\\n'; exit 1", "Blender could not convert the file: "},
      {"sleep 1000", "Blender took too long and was stopped"},
  };
  for (const auto& c : cases) {
    // Only the hanging fake meets the short limit; the others end long before the generous one.
    const auto limit = c.body.starts_with("sleep") ? milliseconds(300) : milliseconds(120'000);
    auto r = blender_convert_file(fake(c.body), "in", std::nullopt, limit, kMaxGlbBytes);
    ASSERT_TRUE(r.error) << c.body;
    EXPECT_EQ(r.error->text(), c.text) << c.body;
  }
  // Holds for the fake stopped at its time limit as well.
  EXPECT_EQ(work_folders(), 0u);
}

TEST_F(ConvertTest, SizeLimitIsInclusive) {
  const auto blender = fake("printf 0123456789 > \"$out\"");
  // The output is 10 bytes, so a limit of 10 accepts it and a limit of 9 refuses it.
  auto at = blender_convert_file(blender, "in", std::nullopt, milliseconds(60'000), 10);
  ASSERT_FALSE(at.error) << at.error->text();
  EXPECT_EQ(*at.glb, "0123456789");
  auto over = blender_convert_file(blender, "in", std::nullopt, milliseconds(60'000), 9);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->text(), "the converted file is too large");
}

TEST_F(ConvertTest, ProgramThatCannotStart) {
  // Nothing exists at this path, so the system's own error text for a missing file is expected.
  auto missing = blender_convert_file(tmp_ / "none", "in", std::nullopt, milliseconds(60'000), kMaxGlbBytes);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->text(), "could not start Blender: No such file or directory");
  // This file exists but cannot be executed, which gives a different system error from the missing
  // one.
  write_file(tmp_ / "plain", "not a program");
  auto plain = blender_convert_file(tmp_ / "plain", "in", std::nullopt, milliseconds(60'000), kMaxGlbBytes);
  ASSERT_TRUE(plain.error);
  EXPECT_EQ(plain.error->text(), "could not start Blender: Permission denied");
  // A program that never started must not leave its work folder either.
  EXPECT_EQ(work_folders(), 0u);
}

}  // namespace
}  // namespace qm::blender
