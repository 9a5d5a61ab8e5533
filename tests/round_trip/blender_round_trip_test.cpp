// Round trips through the Blender installed here: the round-trip launcher starts Blender on our
// program (headless, through a stand-in that runs a test program next in the same session, which
// changes the scene and saves it as a user would), and the model we handed over is written back in
// its own format.
#include <gtest/gtest.h>

#include <map>

#include "round_trip/apps.h"
#include "round_trip/work.h"
#include "support/real_blender.h"

namespace qm::round_trip {
namespace {

using json = nlohmann::json;
using test::read_bytes;
using test::read_report;
using test::write_program;

class RealBlenderRoundTrip : public test::RealBlenderTest {
 protected:
  void SetUp() override {
    RealBlenderTest::SetUp();
    if (IsSkipped()) return;
    data_.emplace("XDG_DATA_HOME", (tmp_ / "data").string());
  }
  std::optional<test::ScopedEnv> data_;
  shell::PathResolver paths_;
};

TEST_F(RealBlenderRoundTrip, EachKindIsOpenedAndWrittenBackInItsOwnFormatOnSave) {
  const auto make = write_program(tmp_ / "make.py", R"PY(
out = args()[0]
clear_scene()
bpy.ops.mesh.primitive_cube_add()
bpy.context.active_object.name = "Crate"
bpy.ops.export_scene.gltf(filepath=os.path.join(out, "model.glb"), export_format="GLB")
bpy.ops.export_scene.gltf(filepath=os.path.join(out, "model.gltf"), export_format="GLTF_EMBEDDED")
bpy.ops.wm.obj_export(filepath=os.path.join(out, "model.obj"))
bpy.ops.export_scene.fbx(filepath=os.path.join(out, "model.fbx"))
)PY");
  fs::create_directories(tmp_ / "made");
  ASSERT_TRUE(run(make, {(tmp_ / "made").string()}, tmp_ / "make.log"));

  // What a user does in Blender once our program has opened the model: looks (the model is there,
  // saved beside it as a Blender scene, and that first save wrote nothing back), adds an object and
  // saves.
  const auto edit = write_program(tmp_ / "edit.py", R"PY(
import shutil
path = args()[0]
shutil.copyfile(path, os.path.join(os.path.dirname(path), "before.copy"))
report({"objects": sorted(ob.name for ob in bpy.context.scene.objects), "blend": bpy.data.filepath})
bpy.ops.mesh.primitive_uv_sphere_add()
bpy.context.active_object.name = "Added"
bpy.ops.wm.save_mainfile()
)PY");

  const auto root = round_trip_dir(paths_);
  ASSERT_TRUE(root) << root.message();
  const std::string kinds[] = {"glb", "gltf", "obj", "fbx"};
  std::map<std::string, fs::path> files;
  std::map<std::string, fs::path> runs;
  for (const auto& kind : kinds) {
    const std::string name = "model." + kind;
    auto begun = round_trip_begin(paths_, {{"x-name", name}}, read_bytes(tmp_ / "made" / name));
    ASSERT_TRUE(begun) << begun.message();
    files[kind] = fs::canonical(begun->path);
    runs[kind] = tmp_ / ("run-" + kind);
    const fs::path program = headless_stand_in(runs[kind], edit);
    ASSERT_TRUE(remember_picked_app(*root, program));
    auto opened = round_trip_open(paths_, program.string(), begun->path, "blender");
    ASSERT_TRUE(opened) << kind << ": " << opened.message();
  }

  for (const auto& kind : kinds) {
    const fs::path& file = files[kind];
    auto log = wait_stand_in(runs[kind]);
    ASSERT_TRUE(log) << kind;
    const std::string text = log.message();
    EXPECT_NE(text.find("QUILLMOOR_EXPORTED " + file.string() + "\n"), std::string::npos) << kind << ":\n" << text;
    EXPECT_EQ(text.find("QUILLMOOR_ERROR"), std::string::npos) << kind << ":\n" << text;
    fs::path blend = file;
    blend.replace_extension(".blend");
    EXPECT_EQ(read_report(runs[kind] / "blender.log"), (json{{"objects", {"Crate"}}, {"blend", blend.string()}}))
        << kind << ":\n" << text;
    EXPECT_EQ(read_bytes(file.parent_path() / "before.copy"), read_bytes(tmp_ / "made" / file.filename()))
        << kind;

    // Written back in its own format, with the added object.
    const std::string bytes = read_bytes(file);
    if (kind == "glb") {
      EXPECT_EQ(test::gltf_node_names(test::glb_json(bytes)), (std::vector<std::string>{"Added", "Crate"}));
    } else if (kind == "gltf") {
      const json gltf = json::parse(bytes, nullptr, false);
      EXPECT_EQ(test::gltf_node_names(gltf), (std::vector<std::string>{"Added", "Crate"}));
      EXPECT_EQ(gltf["buffers"][0]["uri"], std::string("model.bin"));  // written beside it, not inside
    } else if (kind == "obj") {
      EXPECT_NE(bytes.find("\no Added\n"), std::string::npos);
      EXPECT_NE(bytes.find("\no Crate\n"), std::string::npos);
    } else {
      EXPECT_TRUE(bytes.starts_with("Kaydara FBX Binary")) << bytes.substr(0, 32);
    }
  }

  // And Blender reads every written-back model with both objects.
  const auto probe = write_program(tmp_ / "probe.py", R"PY(
report({os.path.splitext(path)[1]: import_model(path) for path in args()})
)PY");
  std::vector<std::string> paths;
  for (const auto& kind : kinds) paths.push_back(files[kind].string());
  ASSERT_TRUE(run(probe, paths, tmp_ / "probe.log"));
  const json both = {"Added", "Crate"};
  EXPECT_EQ(read_report(tmp_ / "probe.log"), (json{{".glb", both}, {".gltf", both}, {".obj", both}, {".fbx", both}}))
      << read_bytes(tmp_ / "probe.log");
}

}  // namespace
}  // namespace qm::round_trip
