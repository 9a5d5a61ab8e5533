// Our programs inside the Blender installed here, on scenes the tests make inside Blender itself:
// the scene export, the scene set-up (started as blender_open_scene starts it) and the cache bake.
#include <gtest/gtest.h>

#include "blender/blender.h"
#include "support/real_blender.h"

namespace qm::blender {
namespace {

using test::glb_json;
using test::read_bytes;
using test::read_report;
using test::write_bytes;
using test::write_program;
using json = nlohmann::json;

class RealBlender : public test::RealBlenderTest {
 protected:
  ConvertResult convert(const fs::path& file, const std::optional<std::string>& cache_ext) {
    return blender_convert_file(blender(), read_bytes(file), cache_ext, kConvertLimit, kMaxGlbBytes);
  }
};

TEST_F(RealBlender, SceneExportKeepsEveryObjectItsModifiersAndItsAnimation) {
  const auto make = write_program(tmp_ / "make.py", R"PY(
clear_scene()
bpy.ops.mesh.primitive_cube_add()
crate = bpy.context.active_object
crate.name = "Crate"
crate.keyframe_insert("location", frame=1)
crate.location = (0, 0, 3)
crate.keyframe_insert("location", frame=24)
bpy.ops.mesh.primitive_cube_add(location=(0, 0, 2))
row = bpy.context.active_object
row.name = "Row"
row.modifiers.new("copies", "ARRAY").count = 3
row.select_set(False)  # the whole scene is exported, not only the selection
bpy.context.scene.frame_set(1)
bpy.ops.wm.save_as_mainfile(filepath=args()[0])
)PY");
  ASSERT_TRUE(run(make, {(tmp_ / "scene.blend").string()}, tmp_ / "make.log"));

  auto r = convert(tmp_ / "scene.blend", std::nullopt);
  ASSERT_FALSE(r.error) << r.error->text();
  const json gltf = glb_json(*r.glb);
  ASSERT_TRUE(gltf.is_object());
  EXPECT_EQ(test::gltf_node_names(gltf), (std::vector<std::string>{"Crate", "Row"}));
  ASSERT_EQ(gltf.value("animations", json::array()).size(), 1u);
  for (const auto& node : gltf["nodes"]) {
    if (node["name"] != "Row") continue;
    // +Y up: Blender's height becomes the second coordinate.
    const auto t = node.value("translation", std::vector<double>{0, 0, 0});
    EXPECT_NEAR(t[1], 2.0, 1e-6);
    EXPECT_NEAR(t[2], 0.0, 1e-6);
    // The array modifier is applied: three cubes' worth of corners (24 each, split by face).
    const auto& primitive = gltf["meshes"][node["mesh"].get<size_t>()]["primitives"][0];
    EXPECT_EQ(gltf["accessors"][primitive["attributes"]["POSITION"].get<size_t>()]["count"], 72);
  }

  // Blender reads the file back with the same objects, the moving one animated.
  write_bytes(tmp_ / "out.glb", *r.glb);
  const auto probe = write_program(tmp_ / "probe.py", R"PY(
names = import_model(args()[0])
animated = sorted(ob.name for ob in bpy.context.scene.objects if ob.animation_data and ob.animation_data.action)
report({"objects": names, "animated": animated})
)PY");
  ASSERT_TRUE(run(probe, {(tmp_ / "out.glb").string()}, tmp_ / "probe.log"));
  EXPECT_EQ(read_report(tmp_ / "probe.log"), json::parse(R"({"objects":["Crate","Row"],"animated":["Crate"]})"));
}

TEST_F(RealBlender, SceneSetUpGivesTheTimelineCamerasAndMarkers) {
  // Two cameras; the one named "Camera" comes in as "Camera.001" beside the default scene's own.
  const auto make = write_program(tmp_ / "make.py", R"PY(
clear_scene()
for name in ("Wide", "Camera"):
    ob = bpy.data.objects.new(name, bpy.data.cameras.new(name))
    bpy.context.scene.collection.objects.link(ob)
bpy.ops.mesh.primitive_cube_add()
bpy.ops.export_scene.gltf(filepath=args()[0], export_format="GLB", export_cameras=True)
)PY");
  ASSERT_TRUE(run(make, {(tmp_ / "cameras.glb").string()}, tmp_ / "make.log"));
  const std::string glb = read_bytes(tmp_ / "cameras.glb");

  const auto probe = write_program(tmp_ / "probe.py", R"PY(
s = bpy.context.scene
report({
    "fps": s.render.fps, "fps_base": s.render.fps_base, "frames": [s.frame_start, s.frame_end, s.frame_current],
    "resolution": [s.render.resolution_x, s.render.resolution_y],
    "camera": s.camera.name if s.camera else None,
    "lenses": {ob.name: [round(ob.data.lens, 3), ob.data.sensor_width, ob.data.sensor_fit]
               for ob in s.objects if ob.type == "CAMERA"},
    "markers": sorted([m.frame, m.name, m.camera.name if m.camera else None] for m in s.timeline_markers),
})
)PY");

  struct Case {
    std::string setup;
    double fps_base;
    std::string expected;  // the report without "fps_base"; of "lenses" only the cameras named here
    std::string imported;
  };
  const Case cases[] = {
      {R"({"glb":"scene.glb","fps":23.976,"duration":10,"aspect":2.39,
           "cameras":[{"name":"Wide","lens":24},{"name":"Camera","lens":85},{"name":"Missing","lens":50}],
           "cuts":[{"camera":"Camera","frame":0},{"camera":"Wide","frame":96},{"camera":"Missing","frame":100}],
           "cues":[{"label":"Beat","frame":48}],"captions":[{"label":"Hello","frame":120.4}],"opening":"Camera"})",
       24 / 23.976,
       R"({"fps":24,"frames":[0,240,0],"resolution":[1920,803],"camera":"Camera.001",
           "lenses":{"Wide":[24.0,36.0,"HORIZONTAL"],"Camera.001":[85.0,36.0,"HORIZONTAL"],"Camera":[50.0,36.0,"AUTO"]},
           "markers":[[0,"Camera","Camera.001"],[48,"Beat",null],[96,"Wide","Wide"],[120,"Hello",null]]})",
       "QUILLMOOR_IMPORTED cameras=3 markers=4"},
      // Without cuts the opening camera is the scene's; a length under one frame still gives one.
      {R"({"glb":"scene.glb","fps":25,"duration":0.01,"aspect":0.5,"cameras":[{"name":"Wide","lens":70}],
           "cuts":[],"cues":[],"captions":[],"opening":"Wide"})",
       1.0,
       R"({"fps":25,"frames":[0,1,0],"resolution":[1920,3840],"camera":"Wide",
           "lenses":{"Wide":[70.0,36.0,"HORIZONTAL"],"Camera":[50.0,36.0,"AUTO"]},"markers":[]})",
       "QUILLMOOR_IMPORTED cameras=1 markers=0"},
  };
  // Blender is started as the command starts it, by a stand-in that runs it headless with the
  // probe after our program; the cases run side by side.
  std::vector<fs::path> folders;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path folder = tmp_ / ("case" + std::to_string(i));
    auto opened = blender_open_scene(headless_stand_in(folder, probe), folder / "open-in-blender", glb, cases[i].setup);
    ASSERT_TRUE(opened) << opened.message();
    folders.push_back(folder);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto log = wait_stand_in(folders[i]);
    ASSERT_TRUE(log);
    EXPECT_NE(std::string(log.message()).find(c.imported + "\n"), std::string::npos) << log.message();
    json got = read_report(folders[i] / "blender.log");
    ASSERT_TRUE(got.is_object()) << log.message();
    EXPECT_NEAR(got["fps_base"].get<double>(), c.fps_base, 1e-6) << c.setup;
    got.erase("fps_base");
    json expected = json::parse(c.expected);
    for (auto& [name, lens] : expected["lenses"].items()) EXPECT_EQ(got["lenses"][name], lens) << name << " " << c.setup;
    got.erase("lenses");
    expected.erase("lenses");
    EXPECT_EQ(got, expected) << c.setup;
  }
}

// The caches the tests bake: a cube named "Blob" over frames 1 to 300, moving or still, and a
// camera and a light, which the baker leaves out.
constexpr std::string_view kCacheScene = R"PY(
def cache_scene(moving):
    clear_scene()
    scene = bpy.context.scene
    scene.frame_start, scene.frame_end = 1, 300
    bpy.ops.mesh.primitive_cube_add()
    blob = bpy.context.active_object
    blob.name = "Blob"
    if moving:
        blob.keyframe_insert("location", frame=1)
        blob.location = (0, 0, 5)
        blob.keyframe_insert("location", frame=300)
    scene.collection.objects.link(bpy.data.objects.new("Cam", bpy.data.cameras.new("Cam")))
    scene.collection.objects.link(bpy.data.objects.new("Lamp", bpy.data.lights.new("Lamp", "POINT")))
)PY";

// A moving cache of 300 frames of 8 points is thinned to every second frame: 150 morph targets, one
// switched on at each baked frame by one animation; a still one is a plain model.
void expect_baked(const json& gltf, bool moving, bool names_kept) {
  ASSERT_TRUE(gltf.is_object());
  ASSERT_EQ(gltf["meshes"].size(), 1u);
  EXPECT_FALSE(gltf.contains("cameras"));
  EXPECT_FALSE(gltf.contains("extensions") && gltf["extensions"].contains("KHR_lights_punctual"));
  if (names_kept) {
    EXPECT_EQ(test::gltf_node_names(gltf), std::vector<std::string>{"Blob"});
  }
  const auto& primitive = gltf["meshes"][0]["primitives"][0];
  if (!moving) {
    EXPECT_FALSE(gltf.contains("animations"));
    EXPECT_FALSE(primitive.contains("targets"));
    return;
  }
  ASSERT_EQ(gltf.value("animations", json::array()).size(), 1u);
  EXPECT_EQ(gltf["animations"][0]["channels"][0]["target"]["path"], "weights");
  ASSERT_EQ(primitive.value("targets", json::array()).size(), 150u);
  const auto& names = gltf["meshes"][0]["extras"]["targetNames"];
  ASSERT_EQ(names.size(), 150u);
  EXPECT_EQ(names.front(), "f1");
  EXPECT_EQ(names[1], "f3");
  EXPECT_EQ(names.back(), "f299");
}

// Real caches where this Blender reads them; where it was built without the format (Debian's
// Blender lacks Alembic and USD), the baker's one error line.
TEST_F(RealBlender, CacheBakeOfRealCachesOrTheOneErrorLine) {
  const auto make = write_program(tmp_ / "make.py", std::string(kCacheScene) + R"PY(
out = args()[0]
can = {}
for kind, importer, exporter in (("abc", "alembic_import", "alembic_export"), ("usd", "usd_import", "usd_export")):
    can[kind] = importer in dir(bpy.ops.wm) and exporter in dir(bpy.ops.wm)
    if not can[kind]:
        continue
    for moving in (True, False):
        cache_scene(moving)
        path = os.path.join(out, ("moving." if moving else "still.") + kind)
        if kind == "abc":
            bpy.ops.wm.alembic_export(filepath=path, start=1, end=300)
        else:
            bpy.ops.wm.usd_export(filepath=path, export_animation=True)
report(can)
)PY");
  ASSERT_TRUE(run(make, {tmp_.path().string()}, tmp_ / "make.log"));
  const json can = read_report(tmp_ / "make.log");
  ASSERT_TRUE(can.is_object()) << read_bytes(tmp_ / "make.log");

  const std::pair<std::string, std::string> kinds[] = {{"abc", "Alembic"}, {"usd", "USD"}};
  for (const auto& [kind, format] : kinds) {
    if (!can[kind].get<bool>()) {
      write_bytes(tmp_ / ("cache." + kind), "not read");
      auto r = convert(tmp_ / ("cache." + kind), kind);
      ASSERT_TRUE(r.error) << kind;
      EXPECT_EQ(r.error->text(), "Blender could not convert the file: could not read the file: this Blender was built "
                                 "without the " + format + " importer");
      continue;
    }
    for (bool moving : {true, false}) {
      auto r = convert(tmp_ / ((moving ? "moving." : "still.") + kind), kind);
      ASSERT_FALSE(r.error) << kind << ": " << r.error->text();
      expect_baked(glb_json(*r.glb), moving, false);
    }
  }
}

// The baker's own work (leaving cameras and lights out, thinning, telling still from moving, the
// stepped morph targets) inside this Blender, with only the Alembic importer stood in for by an
// operator of the test that builds the scene from a description, where this Blender has none.
TEST_F(RealBlender, CacheBakeThinsAndTellsStillFromMovingWithAStandInImporter) {
  constexpr std::string_view kHasImporter = "this Blender has an Alembic importer of its own";
  const auto stand_in = write_program(tmp_ / "stand_in.py", "HAS_IMPORTER = \"" + std::string(kHasImporter) + "\"\n" +
                                                              std::string(kCacheScene) + R"PY(
class StandInCacheImport(bpy.types.Operator):
    bl_idname = "wm.alembic_import"
    bl_label = "Stand-in cache import"
    filepath: bpy.props.StringProperty()
    set_frame_range: bpy.props.BoolProperty()

    def execute(self, context):
        with open(self.filepath) as f:
            moving = json.load(f)["moving"]
        start, end = context.scene.frame_start, context.scene.frame_end
        cache_scene(moving)
        if not self.set_frame_range:
            context.scene.frame_start, context.scene.frame_end = start, end
        return {"FINISHED"}


if "alembic_import" in dir(bpy.ops.wm):
    print("QUILLMOOR_ERROR " + HAS_IMPORTER, flush=True)
    sys.exit(2)
bpy.utils.register_class(StandInCacheImport)
)PY");
  // Blender as the conversion starts it, with the stand-in registered before our program runs.
  const fs::path program = tmp_ / "bin" / "blender";
  write_bytes(program, "#!/bin/bash\nexec '" + blender().string() + "' \"$1\" \"$2\" \"$3\" --python '" +
                           stand_in.string() + "' \"${@:4}\"\n");
  fs::permissions(program, fs::perms::owner_all);

  for (bool moving : {true, false}) {
    write_bytes(tmp_ / "cache.abc", moving ? R"({"moving": true})" : R"({"moving": false})");
    auto r = blender_convert_file(program, read_bytes(tmp_ / "cache.abc"), "abc", kConvertLimit, kMaxGlbBytes);
    if (r.error && r.error->text().ends_with(kHasImporter))
      GTEST_SKIP() << "this Blender reads Alembic caches: the baker is tested on real ones";
    ASSERT_FALSE(r.error) << r.error->text();
    expect_baked(glb_json(*r.glb), moving, true);
  }
}

}  // namespace
}  // namespace qm::blender
