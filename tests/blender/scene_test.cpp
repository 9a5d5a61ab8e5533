/*
 * Checks the way from a request body to a started Blender: splitting the bytes into scene and
 * setup, refusing bad input, writing a new scene folder, sweeping old ones and launching the
 * program. The fixture gives each test a temporary folder and a fake program that records its
 * working folder and arguments there. The fake runs on after the call returns, so tests that start
 * it wait for its report before they end and their folder goes away.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include "blender/blender.h"
#include "fake.h"
#include "support/temp_dir.h"

namespace qm::blender {
namespace {

using namespace testing;

std::string be32(std::uint32_t n) {
  // The cast to char keeps the low eight bits of each shift, highest byte first: 3 becomes 0, 0,
  // 0, 3.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(SplitSceneRequest, LengthRules) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Fewer than the four length bytes counts as an empty scene. A length of zero, one past the
  // bytes that follow (3 with only ab) or one above kMaxSceneBytes is a wrong size.
  const Case bad[] = {
      {"", "the scene was empty"},
      {"abc", "the scene was empty"},
      {be32(0), "the scene file is the wrong size"},
      {be32(3) + "ab", "the scene file is the wrong size"},
      {be32(kMaxSceneBytes + 1) + "x", "the scene file is the wrong size"},
  };
  for (const auto& c : bad) {
    auto r = split_scene_request(c.body);
    ASSERT_FALSE(r) << c.body.size();
    EXPECT_EQ(r.message(), c.error);
  }
  const std::string body = be32(3) + "abc{\"a\":1}";
  auto r = split_scene_request(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scene, "abc");
  EXPECT_EQ(r->setup, "{\"a\":1}");
  // A body that ends with the scene still splits and leaves the setup empty; it is
  // blender_open_scene that refuses empty setup data.
  auto whole = split_scene_request(be32(3) + "abc");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->setup, "");
}

const std::string kGlb = std::string("glTF") + std::string(12, '\1');

class SceneTest : public ::testing::Test {
 protected:
  // A fake that reports its arguments and working folder by renaming the report into place.
  fs::path fake() {
    const std::string report = (tmp_ / "report").string();
    return write_fake(tmp_ / "bin/blender",
                      "{ pwd; printf '%s\\n' \"$@\"; } > '" + report + ".tmp' && mv '" + report + ".tmp' '" + report + "'");
  }
  static void age(const fs::path& path, std::chrono::hours by) {
    const auto then = std::chrono::system_clock::now() - by;
    const long seconds = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  test::TempDir tmp_{"qm-blender"};
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path folder_ = tmp_ / "cache/open-in-blender";
};

TEST_F(SceneTest, RequestChecksComeBeforeAnythingIsWritten) {
  struct Case {
    std::string scene;
    std::string setup;
    std::string error;
  };
  // The braces round kMaxSetupBytes - 1 blanks make kMaxSetupBytes + 1 bytes, one over the limit.
  const Case cases[] = {
      {"{\"asset\":{\"version\":\"2.0\"}}", "{}", "the scene is not a .glb"},
      {"glTF1234567", "{}", "the scene is not a .glb"},
      {kGlb, "{" + std::string(kMaxSetupBytes - 1, ' ') + "}", "the setup data is too large"},
      {kGlb, "", "the setup data is not valid"},
      {kGlb, "[1]", "the setup data is not valid"},
      {kGlb, "{\"a\":1", "the setup data is not valid"},
  };
  for (const auto& c : cases) {
    auto r = blender_open_scene(tmp_ / "none", folder_, c.scene, c.setup);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.message(), c.error);
  }
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(SceneTest, WritesTheFolderAndStartsBlenderOnTheScript) {
  // The blanks round the object must pass the check and reach setup.json unchanged.
  const std::string setup = " \n{\"glb\":\"scene.glb\"}\t\n";
  auto r = blender_open_scene(fake(), folder_, kGlb, setup);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->parent_path(), folder_);
  EXPECT_TRUE(r->filename().string().starts_with("scene-"));
  EXPECT_EQ(read_text(*r / "scene.glb"), kGlb);
  EXPECT_EQ(read_text(*r / "setup.json"), setup);
  EXPECT_EQ(read_text(*r / "quillmoor_setup.py"), std::string(setup_prelude()) + std::string(setup_common()));
  ASSERT_TRUE(wait_for_file(tmp_ / "report"));
  EXPECT_EQ(read_text(tmp_ / "report"), r->string() + "\n--python\n" + (*r / "quillmoor_setup.py").string() + "\n");
}

TEST_F(SceneTest, SetupDataAtTheLimitPasses) {
  auto r = blender_open_scene(fake(), folder_, kGlb, "{" + std::string(kMaxSetupBytes - 2, ' ') + "}");
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(fs::file_size(*r / "setup.json"), kMaxSetupBytes);
  ASSERT_TRUE(wait_for_file(tmp_ / "report"));
}

TEST_F(SceneTest, OldSceneFoldersAreSwept) {
  fs::create_directories(folder_ / "scene-1/inner");
  fs::create_directories(folder_ / "scene-2");
  fs::create_directories(folder_ / "other-1");
  // Ages are set last, because making inner afterwards would give scene-1 a fresh modification
  // time. Of the scene folders, the one of 96 hours goes and the one of 48 stays; other-1 is as
  // old as the first but lacks the scene- prefix.
  age(folder_ / "scene-1", std::chrono::hours(96));
  age(folder_ / "scene-2", std::chrono::hours(48));
  age(folder_ / "other-1", std::chrono::hours(96));
  auto r = blender_open_scene(fake(), folder_, kGlb, "{}");
  ASSERT_TRUE(r) << r.message();
  EXPECT_FALSE(fs::exists(folder_ / "scene-1"));
  EXPECT_TRUE(fs::exists(folder_ / "scene-2"));
  EXPECT_TRUE(fs::exists(folder_ / "other-1"));
  EXPECT_TRUE(fs::exists(*r));
  ASSERT_TRUE(wait_for_file(tmp_ / "report"));
}

TEST_F(SceneTest, LaunchAndPrepareFailures) {
  auto launch = blender_open_scene(tmp_ / "none", folder_, kGlb, "{}");
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.message(), "could not start Blender: No such file or directory");

  // A plain file where a parent folder is needed makes creating the folder fail. The program is
  // missing here too, so the message also shows that preparing comes before starting.
  write_file(tmp_ / "file", "x");
  auto prepare = blender_open_scene(tmp_ / "none", tmp_ / "file/open-in-blender", kGlb, "{}");
  ASSERT_FALSE(prepare);
  EXPECT_TRUE(prepare.message().starts_with("could not prepare the scene: ")) << prepare.message();
}

TEST(BlenderOpen, BodyMustBeRaw) {
  shell::PathResolver paths;
  auto r = blender_open(paths, shell::Payload(nlohmann::json::object()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "expected the scene's bytes");
}

TEST(BlenderScripts, SetupScriptHasItsDataAndMarkers) {
  EXPECT_NE(setup_prelude().find("setup.json"), std::string_view::npos);
  EXPECT_NE(setup_common().find("QUILLMOOR_IMPORTED cameras="), std::string_view::npos);
  EXPECT_NE(cache_bake_script().find("MAX_FRAMES = 240"), std::string_view::npos);
  EXPECT_NE(scene_export_script().find("QUILLMOOR_OK"), std::string_view::npos);
}

}  // namespace
}  // namespace qm::blender
