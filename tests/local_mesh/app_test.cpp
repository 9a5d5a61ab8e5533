// The command through the application handle: the engine state found by type and the progress
// reaching the page as the event "local-mesh-progress".
#include <gtest/gtest.h>

#include <future>

#include "local_ai_custom_files/fixture.h"
#include "local_mesh/commands.h"
#include "local_mesh/fixture.h"
#include "shell/fixture.h"
#include "shell/headless.h"

namespace qm::local_mesh {
namespace {

TEST(MeshCommandApp, ProgressReachesThePageAsAnEvent) {
  qm::test::TempDir data("qm-mesh-app");
  qm::test::DataHome home(data.path());
  shell::Builder builder;
  builder.manage(std::make_shared<LocalMeshState>());
  auto h = shell::testing::build(std::move(builder));
  h.page().listen(std::string(kProgressEvent));

  auto checkpoint = mesh_checkpoint_path(h.app->path());
  ASSERT_TRUE(checkpoint) << checkpoint.message();
  std::filesystem::create_directories(checkpoint->parent_path());
  test::write_checkpoint(*checkpoint, test::tiny_mesh_weights(), test::kCompleteLead);
  EXPECT_EQ(local_mesh_model_ready(h.app->path()).value(), true);

  // Bytes that are no picture: one "prepare" event, then the message.
  shell::RawPayload raw{"not a picture", {}};
  auto reply = std::async(std::launch::async, [&] { return local_mesh_generate(*h.app, &raw); });
  ASSERT_TRUE(h.loop->pump_until([&] { return !h.page().events().empty(); }));
  EXPECT_EQ(reply.get().message(), "that picture could not be read (use a PNG, JPEG or WebP)");
  ASSERT_EQ(h.page().events().size(), 1u);
  EXPECT_EQ(h.page().events()[0].event, "local-mesh-progress");
  EXPECT_EQ(h.page().events()[0].payload, nlohmann::json::parse(R"({"stage":"prepare","fraction":0.0})"));

  // The run has left the runs under way; a cancel now has nothing to stop.
  EXPECT_EQ(h.app->state<LocalMeshState>()->cancels.under_way(), 0u);
  local_mesh_cancel(*h.app->state<LocalMeshState>());
}

TEST(MeshCommandApp, WithoutTheStateTheCommandSaysSo) {
  auto h = shell::testing::build(shell::Builder());
  shell::RawPayload raw{"x", {}};
  EXPECT_EQ(local_mesh_generate(*h.app, &raw).message(), "the 3D engine is not available");
  EXPECT_EQ(local_mesh_generate(*h.app, nullptr).message(), "expected the picture's bytes");
}

}  // namespace
}  // namespace qm::local_mesh
