// 3D models from a picture: the request record, the helper's argument list, and whole jobs against a
// fake "quillmoor-trellis" script (success, placeholder, failures, cancel).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "local_media/helper_fixture.h"
#include "local_media/jobs.h"
#include "local_media/mesh.h"
#include "records/records.h"

namespace qm::local_media {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Covers 3D jobs at three depths: JSON text read into a MeshRequest, build_mesh_args called on its
// own, and run_mesh_helper_job with a shell script in the generator's place. Both fixtures start
// from mesh_request(), which is valid as it stands. The refusal tables change a fresh copy for
// each case, so the message that comes back belongs to that change. The job tests also check what
// is left behind: the events sent, the work directory and the list of finished jobs.
TEST(MeshRequestRecord, DefaultsAndArrayForm) {
  auto request = rec::read_text<MeshRequest>(
      R"({"model":"t","family":"pixal3d","files":["a.gguf"],"picture":"x","resolution":512})");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->family, MeshFamily::pixal3d);
  EXPECT_TRUE(request->texture);
  EXPECT_FALSE(request->faces);
  EXPECT_FALSE(request->seed);

  // The array form goes by position. Five elements reach as far as resolution, and the fields
  // after it take their defaults; four elements leave resolution out, which is refused.
  auto array = rec::read_text<MeshRequest>(R"(["t","trellis",[],"x",1024])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_TRUE(array->texture);
  auto short_array = rec::read_text<MeshRequest>(R"(["t","trellis",[],"x"])");
  ASSERT_FALSE(short_array);
  EXPECT_THAT(short_array.error().message, HasSubstr("struct MeshRequest with 8 elements"));
  // Leaving texture out gives true, but an explicit null is refused rather than read as absent.
  EXPECT_FALSE(rec::read_text<MeshRequest>(
      R"({"model":"t","family":"trellis","files":[],"picture":"x","resolution":512,"texture":null})"));
  // Family names are matched by exact case, so "Trellis" is not "trellis".
  EXPECT_FALSE(
      rec::read_text<MeshRequest>(R"({"model":"t","family":"Trellis","files":[],"picture":"x","resolution":512})"));
}

// Leaves family, texture, faces and seed at the record's defaults, which is why the first argument
// list below says "trellis" and carries no optional flags.
MeshRequest mesh_request(uint32_t resolution) {
  MeshRequest r;
  r.model = "trellis-2";
  r.files = {"a.gguf"};
  r.picture = base64(kPng);
  r.resolution = resolution;
  return r;
}

// Checks the argument list without starting a helper. The model directory is only named here and
// not created, so building the arguments does not depend on the model's files being there.
class MeshArgs : public ::testing::Test {
 protected:
  MeshRequest request() const { return mesh_request(1024); }
  Result<std::vector<std::string>> build(const MeshRequest& r) { return build_mesh_args(r, model_, dir_.path()); }
  std::string work(const std::string& name) const { return (dir_.path() / name).string(); }
  // Must stay declared before model_, whose initializer uses its path; members are initialized in
  // declaration order.
  test::TempDir dir_{"qm-mesh-args"};
  fs::path model_ = dir_.path() / "m" / "trellis-2";
};

TEST_F(MeshArgs, InOrderWithEveryOption) {
  auto args = build(request());
  ASSERT_TRUE(args) << args.error().message;
  // The whole vector is compared, so the order of the flags counts as well as their values.
  EXPECT_EQ(args.value(), (std::vector<std::string>{"--image", work("picture.png"), "--output", work("out.glb"),
                                                    "--models", model_.string(), "--model", "trellis", "--res",
                                                    "1024", "--webp", "off", "--require-gpu"}));

  MeshRequest r = request();
  r.family = MeshFamily::pixal3d;
  r.resolution = 512;
  r.faces = 1000;
  r.seed = 7;
  r.texture = false;
  // The explicit length of 16 keeps the zero bytes of the RIFF size field, where a plain literal
  // would end at the first one. The request names no picture type, so the ".webp" ending expected
  // below comes from these bytes.
  r.picture = base64(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  args = build(r);
  ASSERT_TRUE(args) << args.error().message;
  EXPECT_EQ(args.value(),
            (std::vector<std::string>{"--image", work("picture.webp"), "--output", work("out.glb"), "--models",
                                      model_.string(), "--model", "pixal3d", "--res", "512", "--webp", "off",
                                      "--require-gpu", "--faces", "1000", "--seed", "7", "--no-texture"}));
  // Both limits are inclusive: 1000 passed above and 2000000 passes here, while RefusedRequests
  // has 999 and 2000001 turned away.
  r.faces = 2000000;
  EXPECT_TRUE(build(r));
}

TEST_F(MeshArgs, RefusedRequests) {
  struct Case {
    std::function<void(MeshRequest&)> change;
    std::string error;
  };
  // The last two cases differ in how far the picture gets: "BMbitmap" decodes from base64 but has
  // no accepted signature, while "@@" fails at the decoding.
  const Case cases[] = {
      // The resolution is checked before the picture is looked at.
      {[](MeshRequest& r) {
         r.resolution = 768;
         r.picture = "not base64";
       },
       "resolution must be 512 or 1024"},
      {[](MeshRequest& r) { r.faces = 999; }, "faces must be between 1,000 and 2,000,000"},
      {[](MeshRequest& r) { r.faces = 2000001; }, "faces must be between 1,000 and 2,000,000"},
      {[](MeshRequest& r) { r.picture = base64("BMbitmap"); }, "pictures must be PNG, JPEG or WebP"},
      {[](MeshRequest& r) { r.picture = "@@"; }, "a picture wasn't valid base64"},
  };
  for (const auto& c : cases) {
    MeshRequest r = request();
    c.change(r);
    auto args = build(r);
    ASSERT_FALSE(args) << c.error;
    EXPECT_EQ(args.error().message, c.error);
  }
}

class MeshJob : public HelperJobTest {
 protected:
  void SetUp() override {
    HelperJobTest::SetUp();
    // Matches the model and file that mesh_request() names; without it a job would be refused as
    // not fully downloaded.
    model_file("trellis-2", "a.gguf");
  }
  // Hides the base class's two-argument helper, so the call inside has to be qualified to reach
  // it.
  void helper(const std::string& body) { HelperJobTest::helper(kMeshHelper, body); }
  MeshRequest request() const { return mesh_request(512); }
  Result<std::string> run(const MeshRequest& r, std::optional<std::string> job = std::nullopt) {
    return run_mesh_helper_job(paths_, state_, r, sender(), job);
  }
};

TEST_F(MeshJob, SuccessRepliesWithTheGlbAndSendsProgress) {
  const fs::path seen = dir_.path() / "seen.txt";
  // The script writes out.glb by relative path and the job still finds it, so the helper must run
  // inside the work directory. printf adds no newline, which lets the reply equal "glTF" exactly.
  helper("echo \"$PWD|$*\" > '" + seen.string() + "'\necho 'step 1/1'\nprintf 'glTF' > out.glb");
  auto reply = run(request(), "mesh-1");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply.value(), "glTF");
  // The script prints only the step line, so the "load" stage event comes from the job itself.
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"type":"stage","stage":"load"})",
                                               R"({"type":"step","step":1,"steps":1})"}));
  const std::string line = test::read_file(seen);
  EXPECT_THAT(line, HasSubstr("/local-media/job-"));
  EXPECT_THAT(line, HasSubstr("--image "));
  EXPECT_THAT(line, HasSubstr("/picture.png --output "));
  EXPECT_THAT(line, HasSubstr("--webp off --require-gpu"));
  EXPECT_FALSE(work_left());
  EXPECT_EQ(state_.book.finished, (std::deque<std::string>{"mesh-1"}));
}

TEST_F(MeshJob, Failures) {
  // An error line on stderr wins over the exit code, and exit 0 without out.glb still counts as a
  // failure. The "not built" line wins even when the script exits 0 and has written an out.glb.
  expect_helper_failures(kMeshHelper,
                         {
                             {"echo 'error: no CUDA device' >&2\nexit 2", "error: no CUDA device"},
                             {"exit 0", "the generator stopped (exit 0)"},  // no "out.glb"
                             {"exit 4", "the generator stopped (exit 4)"},
                             {"echo 'quillmoor media helper: not built' >&2\nprintf x > out.glb",
                              "on-device 3D generation isn't included in this build"},
                         },
                         [&] { return run(request()); });
}

TEST_F(MeshJob, RefusedBeforeTheHelperRuns) {
  const fs::path ran = dir_.path() / "ran";
  // No helper has been installed yet at this point, and the message is the same as for a helper
  // that reports it was not built.
  EXPECT_EQ(run(request()).error().message, "on-device 3D generation isn't included in this build");
  // The script's one effect is to create this file, so its absence later proves that the helper
  // was not started.
  helper("touch '" + ran.string() + "'");
  struct Case {
    std::function<void(MeshRequest&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](MeshRequest& r) { r.files.push_back("b.gguf"); }, "this model isn't fully downloaded yet (Settings → AI)"},
      {[](MeshRequest& r) { r.model = "Trellis"; }, "invalid model id: Trellis"},
      {[](MeshRequest& r) { r.resolution = 768; }, "resolution must be 512 or 1024"},
      {[](MeshRequest& r) { r.faces = 5; }, "faces must be between 1,000 and 2,000,000"},
  };
  for (const auto& c : cases) {
    MeshRequest r = request();
    c.change(r);
    auto reply = run(r);
    ASSERT_FALSE(reply) << c.error;
    EXPECT_EQ(reply.error().message, c.error);
    EXPECT_FALSE(work_left());
  }
  EXPECT_FALSE(fs::exists(ran));
  // A cancel may arrive before its job: the id is remembered, and the run that then starts under
  // it ends as cancelled without launching the helper.
  local_media_cancel(state_, std::string("early"));
  EXPECT_EQ(run(request(), "early").error().message, "cancelled");
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(MeshJob, CancelStopsTheRunningHelper) {
  helper(blocking_body() + "printf P > out.glb");
  // The id given to run and the one given to the check have to agree, since a cancel finds its job
  // by id.
  expect_cancelled_while_running([&] { return run(request(), "long"); }, "long");
}

}  // namespace
}  // namespace qm::local_media
