"""UniMate: a rigged model and a sentence to that model moving.

Reads "model.glb" and "request.json", writes "motion.glb" (60 frames at 30 frames per second).
The model's code is the "unimate" package under the model folder's "src"; its weights are under
"weights". Reading the rig and animating it run in further processes of this same interpreter
with Blender's Python module (bpy), from the scripts "src/unimate/blender_rig.py" and
"src/unimate/blender_animate.py".
"""
import json
import os
import struct
import subprocess
import sys

import quillmoor_job as job

STAGES = 5
CODE = "src/unimate/__init__.py"
RIG_SCRIPT = "src/unimate/blender_rig.py"
ANIMATE_SCRIPT = "src/unimate/blender_animate.py"
WEIGHTS = "weights/model.safetensors"
FRAMES = 60
FPS = 30
MARKER = "QUILLMOOR_ERROR "


def read_request(args):
    request = job.read_request(args)
    return {
        "prompt": job.request_text(request, "prompt", 400, required=True),
        "seed": job.request_number(request, "seed", 10, 0, 2147483647, whole=True),
        "cfgScale": float(job.request_number(request, "cfgScale", 3.0, 1.5, 9.0)),
    }


def check_model(path):
    """model.glb must be a binary glTF that holds everything itself: a buffer or picture named by a
    file or address would have Blender read something outside the job."""
    def bad(detail):
        return job.JobError("bad-input", "model.glb " + detail)

    with open(path, "rb") as f:
        head = f.read(20)
        if len(head) < 20 or head[:4] != b"glTF":
            raise bad("is not a binary glTF file")
        version, _, length, kind = struct.unpack("<IIII", head[4:20])
        if version != 2 or kind != 0x4E4F534A:
            raise bad("is not a glTF 2.0 file")
        try:
            document = json.loads(f.read(length).decode("utf-8"))
        except ValueError:
            raise bad("has an unreadable description")
    if not isinstance(document, dict):
        raise bad("has an unreadable description")
    for key in ("buffers", "images"):
        for entry in document.get(key) or []:
            uri = entry.get("uri") if isinstance(entry, dict) else None
            if uri is not None and not (isinstance(uri, str) and uri.startswith("data:")):
                raise bad("refers to files outside itself")


def blender_step(args, script, *arguments):
    """Runs one of the model's bpy scripts in a further process of this interpreter.

    Its failure reason (its own marker line) becomes this job's reason.
    """
    command = [sys.executable, "-E", "-B", "-u", job.model_path(args, script)] + [str(a) for a in arguments]
    result = subprocess.run(command, cwd=args.job, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    error = result.stderr.decode("utf-8", "replace")
    if result.returncode != 0:
        sys.stderr.write(error)
        for line in error.splitlines():
            if line.startswith(MARKER):
                raise job.JobError(line[len(MARKER):].strip())
        if "No module named 'bpy'" in error:
            raise job.JobError("missing-package", "bpy")
        raise job.JobError("bad-output", "%s stopped with exit code %d" % (os.path.basename(script), result.returncode))


def main():
    parser = job.parser("UniMate: a rigged model and a sentence to that model moving")
    parser.add_argument("--device", choices=["cuda", "cpu"], default=None)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    request = read_request(args)
    model_file = job.job_file(args, "model.glb")
    check_model(model_file)
    job.need_model_files(args, CODE, RIG_SCRIPT, ANIMATE_SCRIPT, WEIGHTS)
    job.offline()

    job.stage(2, STAGES, "rig")
    rig_file = job.job_file(args, "rig.json")
    blender_step(args, RIG_SCRIPT, model_file, rig_file)
    with open(rig_file, "r", encoding="utf-8") as f:
        rig = json.load(f)
    if not rig.get("joints"):
        raise job.JobError("no-skeleton")

    job.stage(3, STAGES, "load")
    unimate = job.model_code(args, "unimate")
    device = job.pick_device(("cuda", "cpu"), args.device)
    model = unimate.load_model(job.model_path(args, WEIGHTS), device)

    job.stage(4, STAGES, "motion")
    motion = unimate.generate_motion(model, rig, request["prompt"], frames=FRAMES, fps=FPS, seed=request["seed"],
                                     cfg_scale=request["cfgScale"], on_step=lambda i, n: job.step(i, n))
    del model
    job.free_gpu()
    motion_file = job.job_file(args, "motion.json")
    with open(motion_file, "w", encoding="utf-8") as f:
        json.dump(motion, f)

    job.stage(5, STAGES, "animate")
    job.write_output(args, "motion.glb",
                     lambda path: blender_step(args, ANIMATE_SCRIPT, model_file, motion_file, path, FRAMES, FPS))


job.run(main)
