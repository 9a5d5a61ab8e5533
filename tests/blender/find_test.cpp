/*
 * Checks how a Blender program is found: candidate paths are listed in a fixed order from the
 * search path, fixed places and an opt folder, and a probe then runs candidates in turn until one
 * reports a version. The list tests compare whole vectors, so order and repeats count. The probe
 * tests pass it small shell scripts from a temporary folder, so they need no installed Blender.
 */
#include <gtest/gtest.h>

#include "blender/blender.h"
#include "fake.h"
#include "support/records_testing.h"
#include "support/temp_dir.h"

namespace qm::blender {
namespace {

using namespace testing;

TEST(BlenderStatusRecord, WrittenCompactlyOrAsNull) {
  rec_test::expect_write(BlenderStatus{"4.2.1 LTS"}, R"({"version":"4.2.1 LTS"})");
  rec_test::expect_write(std::optional<BlenderStatus>(), "null");
}

TEST(BlenderCandidates, PathFolderThenFixedThenOptNewestFirstThenTheRest) {
  test::TempDir tmp("qm-blender");
  // The version folders hold no blender file, yet both show up in the result: listing goes by
  // folder name, and whether a program runs is left to the probe.
  fs::create_directories(tmp / "opt/blender-3.6.5-linux-x64");
  fs::create_directories(tmp / "opt/blender-4.2.1-linux-x64");
  fs::create_directories(tmp / "opt/gimp");
  CandidateRoots roots;
  // The empty entry, the relative one and the second a add nothing to the expected list. The fixed
  // b/blender below repeats a path from here and is dropped as well.
  roots.path_env = (tmp / "a").string() + "::relative:" + (tmp / "b").string() + ":" + (tmp / "a").string();
  roots.fixed = {"/usr/local/bin/blender", (tmp / "b/blender")};
  roots.opt_root = tmp / "opt";
  roots.after_opt = {"/snap/bin/blender"};
  const std::vector<fs::path> expected = {tmp / "a/blender",
                                          tmp / "b/blender",
                                          "/usr/local/bin/blender",
                                          tmp / "opt/blender-4.2.1-linux-x64/blender",
                                          tmp / "opt/blender-3.6.5-linux-x64/blender",
                                          "/snap/bin/blender"};
  EXPECT_EQ(blender_candidates(roots), expected);
}

TEST(BlenderCandidates, UnreadableOptFolderAddsNothing) {
  CandidateRoots roots;
  roots.opt_root = "/nonexistent/qm-blender-opt";
  roots.fixed = {"/usr/bin/blender"};
  EXPECT_EQ(blender_candidates(roots), std::vector<fs::path>{"/usr/bin/blender"});
}

TEST(BlenderVersionProbe, FirstCandidateThatAnswersWithAVersionWins) {
  test::TempDir tmp("qm-blender");
  const auto missing = tmp / "missing/blender";
  const auto folder = tmp / "folder";
  fs::create_directories(folder);
  const auto other = write_fake(tmp / "other/blender", "echo 'Hello 4.2'");
  const auto on_stderr = write_fake(tmp / "stderr/blender", "echo 'Blender 9.9' >&2");
  // Blanks round the line, a carriage return, a second line and exit status 3 must not matter: the
  // expected 4.2.1 LTS is the first line, trimmed, without the word Blender.
  const auto good = write_fake(tmp / "good/blender", "printf '  Blender 4.2.1 LTS  \\r\\nbuild date: x\\n'; exit 3");
  const auto later = write_fake(tmp / "later/blender", "echo 'Blender 3.6.0'");
  auto found = blender_version_probe({missing, folder, other, on_stderr, good, later});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, good);
  EXPECT_EQ(found->version, "4.2.1 LTS");
}

TEST(BlenderVersionProbe, CandidateThatHangsIsStoppedAndSkipped) {
  test::TempDir tmp("qm-blender");
  // The version line comes out before the hang: only a check that ended counts.
  const auto hangs = write_fake(tmp / "hangs/blender", "echo 'Blender 5.0'; sleep 1000");
  const auto good = write_fake(tmp / "good/blender", "echo 'Blender 4.2'");
  auto found = blender_version_probe({hangs, good}, std::chrono::milliseconds(300));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, good);
}

TEST(BlenderVersionProbe, PassesOnlyVersionArgument) {
  test::TempDir tmp("qm-blender");
  // Given any further argument, the fake prints nothing and no version is found.
  const auto fake = write_fake(tmp / "b/blender", "[ \"$#\" = 1 ] && [ \"$1\" = --version ] && echo 'Blender 4.1.0'");
  auto found = blender_version_probe({fake});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "4.1.0");
}

TEST(BlenderVersionProbe, NoneWhenNoCandidatePasses) {
  test::TempDir tmp("qm-blender");
  const auto bare = write_fake(tmp / "bare/blender", "echo Blender");
  EXPECT_FALSE(blender_version_probe({bare, tmp / "nothing"}));
  EXPECT_FALSE(blender_version_probe({}));
}

}  // namespace
}  // namespace qm::blender
