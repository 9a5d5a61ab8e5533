// The Python programs Blender runs for us. They are written next to their inputs for each run.
#include "blender/blender.h"

namespace qm::blender {

// Exports the whole scene of the open .blend to the path after "--", where Blender stops reading
// arguments for itself. The result is told by a marker line, which a reader can pick out from
// Blender's own output: QUILLMOOR_OK, or QUILLMOOR_ERROR with the reason and exit code 2.
std::string_view scene_export_script() {
  // export_apply writes meshes with their modifiers applied. The path is read before the try
  // block, so a missing "--" ends in a Python traceback and not in a marker line.
  return R"PY(import sys
import bpy
out = sys.argv[sys.argv.index("--") + 1]
try:
    bpy.ops.export_scene.gltf(filepath=out, export_format="GLB", use_selection=False,
                              export_apply=True, export_animations=True, export_yup=True)
except Exception as e:
    print("QUILLMOOR_ERROR " + str(e), flush=True)
    sys.exit(2)
print("QUILLMOOR_OK", flush=True)
)PY";
}

// Turns an Alembic or USD cache into a .glb. The movement is stored as shape keys, one per kept
// frame, because glTF can play morph targets but not a vertex cache. Up to eight frames spread
// over the range are compared first; if no point moves more than 1e-6 on an axis, the first frame
// is exported without animation and reported as "still". A one-frame cache has a single probe and
// so is still. A changing point count passes as movement here and then fails in the bake, since
// shape keys need a fixed number of points.
std::string_view cache_bake_script() {
  // The stride grows until both limits hold: 500 frames of one 10,000-point mesh give 500, 250,
  // then 167 frames at stride 3, or 5,010,000 floats. Points are baked in world space, so object
  // motion is included. With kept frames 1, 4 and 7, key f4 is 0 at 1, 1 at 4 and 0 at 7; CONSTANT
  // interpolation, set before the keys are inserted, stops neighbours from blending. Sources are
  // removed after the last frame is read, which also frees their names. The final export leaves
  // export_apply off because applying modifiers would drop the shape keys.
  return R"PY(import os
import sys
import bpy

MAX_FRAMES = 240
MAX_FLOATS = 24000000
PROBES = 8


def fail(message):
    print("QUILLMOOR_ERROR " + message, flush=True)
    sys.exit(2)


args = sys.argv[sys.argv.index("--") + 1:]
src, out = args[0], args[1]
scene = bpy.context.scene

# No default cube, camera or light may end up in the result.
for ob in list(bpy.data.objects):
    bpy.data.objects.remove(ob, do_unlink=True)

ext = os.path.splitext(src)[1][1:].lower()
if ext == "abc":
    importer, format_name = "alembic_import", "Alembic"
elif ext in ("usd", "usda", "usdc", "usdz"):
    importer, format_name = "usd_import", "USD"
else:
    fail("unsupported cache type: " + ext)
# Blenders built without a format (a distribution's build may leave Alembic and USD out) have no
# such operator; calling it anyway fails with an error about a missing operator.
if importer not in dir(bpy.ops.wm):
    fail("could not read the file: this Blender was built without the %s importer" % format_name)
try:
    getattr(bpy.ops.wm, importer)(filepath=src, set_frame_range=True)
except Exception as e:
    fail("could not read the file: " + str(e))

for ob in list(scene.objects):
    if ob.type in ("CAMERA", "LIGHT"):
        bpy.data.objects.remove(ob, do_unlink=True)
sources = [ob for ob in scene.objects if ob.type == "MESH"]
if not sources:
    fail("the file has no mesh in it")


def world_points(ob):
    ev = ob.evaluated_get(bpy.context.evaluated_depsgraph_get())
    mesh = ev.to_mesh()
    mw = ev.matrix_world
    points = [tuple(mw @ v.co) for v in mesh.vertices]
    ev.to_mesh_clear()
    return points


all_frames = list(range(scene.frame_start, scene.frame_end + 1))
scene.frame_set(all_frames[0])
verts = max(len(world_points(ob)) for ob in sources)

stride = 1
while True:
    n = len(all_frames[::stride])
    if n <= MAX_FRAMES and n * verts * 3 * len(sources) <= MAX_FLOATS:
        break
    stride += 1
    if stride > 1000:
        fail("the cache is too large")
frames = all_frames[::stride]

n = len(frames)
probes = []
for i in range(PROBES):
    f = frames[int(i * (n - 1) / (PROBES - 1))]
    if f not in probes:
        probes.append(f)


def moves():
    scene.frame_set(probes[0])
    first = {ob.name: world_points(ob) for ob in sources}
    for f in probes[1:]:
        scene.frame_set(f)
        for ob in sources:
            a, b = first[ob.name], world_points(ob)
            if len(a) != len(b):
                return True
            for p, q in zip(a, b):
                if abs(p[0] - q[0]) > 1e-6 or abs(p[1] - q[1]) > 1e-6 or abs(p[2] - q[2]) > 1e-6:
                    return True
    return False


def export(**options):
    try:
        bpy.ops.export_scene.gltf(filepath=out, export_format="GLB", use_selection=False, export_yup=True, **options)
    except Exception as e:
        fail("could not write the .glb: " + str(e))


if not moves():
    scene.frame_set(frames[0])
    export(export_apply=True, export_animations=False)
    print("QUILLMOOR_OK still verts=%d" % verts, flush=True)
    sys.exit(0)

scene.frame_set(frames[0])
baked = []
for ob in sources:
    ev = ob.evaluated_get(bpy.context.evaluated_depsgraph_get())
    mesh = bpy.data.meshes.new_from_object(ev)
    mesh.transform(ev.matrix_world)
    if len(mesh.vertices) == 0:
        fail("the first frame of the cache has no points")
    target = bpy.data.objects.new(ob.name + ".baked", mesh)
    scene.collection.objects.link(target)
    target.shape_key_add(name="Basis", from_mix=False)
    baked.append((ob, target, ob.name))

for f in frames:
    scene.frame_set(f)
    for ob, target, _ in baked:
        points = world_points(ob)
        if len(points) != len(target.data.vertices):
            fail("the mesh changes its number of points over time (a fluid or a tearing cloth), which can't be played back")
        key = target.shape_key_add(name="f%d" % f, from_mix=False)
        key.data.foreach_set("co", [c for p in points for c in p])

bpy.context.preferences.edit.keyframe_new_interpolation_type = "CONSTANT"
for _, target, _ in baked:
    blocks = target.data.shape_keys.key_blocks
    for i, f in enumerate(frames):
        key = blocks["f%d" % f]
        if i > 0:
            key.value = 0.0
            key.keyframe_insert("value", frame=frames[i - 1])
        key.value = 1.0
        key.keyframe_insert("value", frame=f)
        if i + 1 < n:
            key.value = 0.0
            key.keyframe_insert("value", frame=frames[i + 1])

for ob, target, name in baked:
    bpy.data.objects.remove(ob, do_unlink=True)
    target.name = name
scene.frame_start = frames[0]
scene.frame_end = frames[-1]
export(export_apply=False, export_animations=True, export_morph=True, export_force_sampling=True,
       export_frame_range=True)
print("QUILLMOOR_OK frames=%d verts=%d" % (n, verts), flush=True)
)PY";
}

// Goes in front of setup_common, whose last line reads DATA as soon as it runs. It relies on
// __file__, so the joined program has to be run from disk, next to setup.json.
std::string_view setup_prelude() {
  // The encoding is given because Python's default for text files can depend on the system's
  // locale. Bad JSON raises here, before the scene is touched.
  return R"PY(import json
import os
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "setup.json"), encoding="utf-8") as f:
    DATA = json.load(f)
)PY";
}

// Builds the scene from DATA and Blender's own modules only, so another header may supply DATA.
std::string_view setup_common() {
  // Blender's fps is a whole number, so fps_base carries the remainder: 23.976 becomes 24 with a
  // base of about 1.001. The rate is set before the import because the importer uses it to turn
  // seconds into frames. Comparing objects before and after the import leaves out cameras that
  // were already there. Those may hold a wanted name, making Blender add a suffix such as ".001",
  // hence the prefix match after the exact one. Lenses are in millimetres for a 36 mm wide sensor.
  // A marker with a camera switches to it at that frame; cuts to a camera not found are skipped.
  return R"PY(import os
import bpy


def _folder():
    try:
        return os.path.dirname(os.path.abspath(__file__))
    except NameError:
        pass
    text = getattr(getattr(bpy.context, "space_data", None), "text", None)
    if text is not None and text.filepath:
        return os.path.dirname(bpy.path.abspath(text.filepath))
    return None


def _restore_numpy_bool():
    # The glTF importer of some Blender releases (3.4, as distributions ship it) still uses
    # numpy.bool, an alias that numpy 1.24 removed; without it the import fails.
    try:
        import numpy
    except ImportError:
        return
    if not hasattr(numpy, "bool"):
        numpy.bool = bool


def _setup(data):
    folder = _folder()
    glb = data["glb"]
    if folder is None or not os.path.isfile(os.path.join(folder, glb)):
        raise RuntimeError("Open this script from the folder it came in (%s is next to it), then run it." % glb)
    scene = bpy.context.scene
    fps = data["fps"]
    scene.render.fps = max(1, round(fps))
    scene.render.fps_base = scene.render.fps / fps

    _restore_numpy_bool()
    before = set(bpy.data.objects)
    bpy.ops.import_scene.gltf(filepath=os.path.join(folder, glb))
    imported = [ob for ob in bpy.data.objects if ob not in before]

    scene.frame_start = 0
    scene.frame_end = max(1, round(data["duration"] * fps))
    scene.render.resolution_x = 1920
    scene.render.resolution_y = max(1, round(1920 / data["aspect"]))

    cameras = [ob for ob in imported if ob.type == "CAMERA"]
    found = {}
    for entry in data["cameras"]:
        name = entry["name"]
        ob = next((c for c in cameras if c.name == name), None)
        if ob is None:
            ob = next((c for c in cameras if c.name.startswith(name)), None)
        if ob is not None:
            ob.data.sensor_fit = "HORIZONTAL"
            ob.data.sensor_width = 36.0
            ob.data.lens = entry["lens"]
            found[name] = ob

    for cut in data["cuts"]:
        ob = found.get(cut["camera"])
        if ob is not None:
            marker = scene.timeline_markers.new(cut["camera"], frame=int(round(cut["frame"])))
            marker.camera = ob
    for entry in list(data["cues"]) + list(data["captions"]):
        scene.timeline_markers.new(entry["label"], frame=int(round(entry["frame"])))

    opening = data.get("opening")
    if opening and opening in found:
        scene.camera = found[opening]

    scene.frame_set(0)
    print("QUILLMOOR_IMPORTED cameras=%d markers=%d" % (len(data["cameras"]), len(scene.timeline_markers)), flush=True)


_setup(DATA)
)PY";
}

}  // namespace qm::blender
