"""What every Quillmoor runner script shares.

The application only sees a runner's files, its output lines and its exit code:
  "[2/6] skeleton"           a phase line at the start of every stage
  "step 3/20"                a step inside a stage
  "QUILLMOOR_ERROR <reason>" one line on standard error when the job fails
Exit code 0 with the output written is success, 1 a failure, 130 an interrupt.
Nothing here imports a heavy package at load time, so input checks and the
missing-package and not-downloaded paths work without them.
"""
import argparse
import json
import math
import os
import struct
import sys
import traceback

REQUEST_LIMIT = 262144  # 256 KiB
MESH_MAGIC = b"QMMESH01"
MESH_MAX_VERTICES = 20000000
MESH_MAX_TRIANGLES = 20000000
PICTURE_MIN_SIDE = 8
PICTURE_MAX_SIDE = 4096


class JobError(Exception):
    """A failure that carries its own reason, e.g. JobError("bad-input", "mesh.bin is empty")."""

    def __init__(self, reason, detail=""):
        super().__init__((str(reason) + " " + str(detail)).strip())


def stage(number, total, name):
    print("[%d/%d] %s" % (number, total, name), flush=True)


def step(number, total):
    print("step %d/%d" % (number, total), flush=True)


def parser(description=None):
    """The runner's argument parser; a runner adds its own flags for a run by hand."""
    result = argparse.ArgumentParser(description=description)
    result.add_argument("--job", required=True, help="the job folder")
    result.add_argument("--model", required=True, help="the model folder")
    return result


def job_file(args, name):
    return os.path.abspath(os.path.join(args.job, name))


def model_path(args, *parts):
    """A path under the model folder; parts may hold "/" separators."""
    pieces = []
    for part in parts:
        pieces.extend(p for p in str(part).split("/") if p)
    return os.path.abspath(os.path.join(args.model, *pieces))


def need_model_files(args, *parts):
    """Fails with "not-downloaded" when one of these files is missing from the model folder."""
    for part in parts:
        if not os.path.isfile(model_path(args, part)):
            raise JobError("not-downloaded", part)


def offline():
    for name in ("HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "HF_DATASETS_OFFLINE"):
        os.environ[name] = "1"
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")


def pick_device(allowed=("cuda", "mps"), forced=None):
    """The first of "cuda", "mps", "cpu" that is allowed and present.

    `forced` (the --device flag of a run by hand) narrows the choice to that one kind.
    ROCm builds of PyTorch answer as "cuda".
    """
    import torch

    kinds = (forced,) if forced else tuple(allowed)
    for kind in ("cuda", "mps", "cpu"):
        if kind not in kinds:
            continue
        if kind == "cuda" and torch.cuda.is_available():
            return "cuda"
        mps = getattr(torch.backends, "mps", None)
        if kind == "mps" and mps is not None and mps.is_available():
            return "mps"
        if kind == "cpu":
            return "cpu"
    if kinds == ("cuda",):
        raise JobError("no-cuda")
    raise JobError("no-gpu")


def free_gpu():
    """Empties the GPU's cache after a model was dropped, so the next one has the room."""
    import gc

    gc.collect()
    torch = sys.modules.get("torch")
    if torch is None:
        return
    if torch.cuda.is_available():
        torch.cuda.empty_cache()
    mps = getattr(torch, "mps", None)
    if mps is not None and getattr(torch.backends, "mps", None) is not None and torch.backends.mps.is_available():
        mps.empty_cache()


def write_output(args, name, data):
    """Writes the output whole or not at all: first to "<name>.part", then renamed over the output.

    `data` is bytes, or a function that writes the file at the path it is given.
    """
    final = job_file(args, name)
    part = final + ".part"
    try:
        if callable(data):
            data(part)
        else:
            with open(part, "wb") as out:
                out.write(data)
        if not os.path.isfile(part) or os.path.getsize(part) == 0:
            raise JobError("bad-output", name + " came out empty")
        os.replace(part, final)
    finally:
        if os.path.exists(part):
            os.remove(part)


def _input_bytes(path, name):
    if not os.path.isfile(path):
        raise JobError("bad-input", name + " is missing")
    with open(path, "rb") as f:
        return f.read()


def read_mesh(path):
    """mesh.bin: positions (V x 3 float32) and triangles (F x 3 uint32), checked whole."""
    name = os.path.basename(path)
    if not os.path.isfile(path):
        raise JobError("bad-input", name + " is missing")
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(16)
        if len(head) < 16 or head[:8] != MESH_MAGIC:
            raise JobError("bad-input", name + " is not a Quillmoor mesh")
        vertices, triangles = struct.unpack("<II", head[8:16])
        expected = 16 + 12 * vertices + 12 * triangles
        if size != expected:
            raise JobError("bad-input", "%s is %d bytes, its counts say %d" % (name, size, expected))
        if not 3 <= vertices <= MESH_MAX_VERTICES:
            raise JobError("bad-input", "%s has %d vertices (3 to %d)" % (name, vertices, MESH_MAX_VERTICES))
        if not 1 <= triangles <= MESH_MAX_TRIANGLES:
            raise JobError("bad-input", "%s has %d triangles (1 to %d)" % (name, triangles, MESH_MAX_TRIANGLES))
        import numpy as np

        positions = np.fromfile(f, dtype="<f4", count=3 * vertices).reshape(vertices, 3)
        faces = np.fromfile(f, dtype="<u4", count=3 * triangles).reshape(triangles, 3)
    if not np.isfinite(positions).all():
        raise JobError("bad-input", name + " has a position that is not a finite number")
    if int(faces.max()) >= vertices:
        raise JobError("bad-input", name + " has a triangle with a vertex index past its vertices")
    return positions.astype(np.float32), faces.astype(np.uint32)


def write_mesh(path, positions, faces):
    import numpy as np

    positions = np.ascontiguousarray(positions, dtype="<f4").reshape(-1, 3)
    faces = np.ascontiguousarray(faces, dtype="<u4").reshape(-1, 3)
    with open(path, "wb") as out:
        out.write(MESH_MAGIC + struct.pack("<II", len(positions), len(faces)))
        out.write(positions.tobytes())
        out.write(faces.tobytes())


def read_picture(path):
    """The picture upright, RGBA when it has any transparency (else RGB), long side at most 4096."""
    name = os.path.basename(path)
    if not os.path.isfile(path):
        raise JobError("bad-input", name + " is missing")
    from PIL import Image, ImageOps

    try:
        with Image.open(path) as opened:
            opened.load()
            picture = ImageOps.exif_transpose(opened)
    except (OSError, SyntaxError, ValueError, Image.DecompressionBombError) as exc:
        raise JobError("bad-input", "%s is not a picture that can be read (%s)" % (name, exc))
    width, height = picture.size
    if width < PICTURE_MIN_SIDE or height < PICTURE_MIN_SIDE:
        raise JobError("bad-input", "%s is %d by %d pixels, smaller than %d by %d"
                       % (name, width, height, PICTURE_MIN_SIDE, PICTURE_MIN_SIDE))
    if "A" in picture.getbands() or "transparency" in picture.info:
        picture = picture.convert("RGBA")
        if picture.getchannel("A").getextrema()[0] == 255:
            picture = picture.convert("RGB")
    else:
        picture = picture.convert("RGB")
    return fit_picture(picture, PICTURE_MAX_SIDE)


def fit_picture(picture, longest):
    """Scales a picture down (Lanczos) so that its long side is at most `longest` pixels."""
    width, height = picture.size
    if max(width, height) <= longest:
        return picture
    from PIL import Image

    scale = longest / float(max(width, height))
    size = (max(1, min(longest, round(width * scale))), max(1, min(longest, round(height * scale))))
    return picture.resize(size, Image.LANCZOS)


def has_cutout(picture):
    return picture.mode == "RGBA" and picture.getchannel("A").getextrema()[0] < 255


def read_request(args, name="request.json"):
    """A JSON object of at most 256 KiB."""
    path = job_file(args, name)
    if not os.path.isfile(path):
        raise JobError("bad-input", name + " is missing")
    if os.path.getsize(path) > REQUEST_LIMIT:
        raise JobError("bad-input", "%s is larger than %d bytes" % (name, REQUEST_LIMIT))
    data = _input_bytes(path, name)
    try:
        value = json.loads(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise JobError("bad-input", name + " is not UTF-8")
    except ValueError as exc:
        raise JobError("bad-input", "%s is not JSON: %s" % (name, exc))
    if not isinstance(value, dict):
        raise JobError("bad-input", name + " is not a JSON object")
    return value


def request_text(request, key, limit, required=False, cut=False):
    """A text field with its white space collapsed; `cut` shortens a long text instead of refusing it."""
    value = request.get(key)
    if value is None:
        value = ""
    if not isinstance(value, str):
        raise JobError("bad-input", key + " is not text")
    value = " ".join(value.split())
    if required and not value:
        raise JobError("bad-input", key + " is empty")
    if len(value) > limit:
        if not cut:
            raise JobError("bad-input", "%s is longer than %d characters" % (key, limit))
        value = value[:limit].rstrip()
    return value


def request_number(request, key, default, low=None, high=None, whole=False):
    """A number field clamped into [low, high]; `whole` drops any fraction."""
    value = request.get(key)
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise JobError("bad-input", key + " is not a number")
    if isinstance(value, float) and not math.isfinite(value):
        raise JobError("bad-input", key + " is not a finite number")
    if whole:
        value = int(math.floor(value))
    if low is not None and value < low:
        value = low
    if high is not None and value > high:
        value = high
    return value


def request_choice(request, key, default, choices):
    value = request.get(key)
    if value is None:
        return default
    if not isinstance(value, str) or value not in choices:
        raise JobError("bad-input", "%s must be one of %s" % (key, ", ".join(choices)))
    return value


def request_flag(request, key, default=False):
    value = request.get(key)
    if value is None:
        return default
    if not isinstance(value, bool):
        raise JobError("bad-input", key + " is not true or false")
    return value


def reason_for(exc):
    if isinstance(exc, JobError):
        return str(exc)
    if isinstance(exc, ModuleNotFoundError):
        return "missing-package " + (exc.name or "unknown").split(".")[0]
    if isinstance(exc, ImportError):
        name = (getattr(exc, "name", None) or "unknown").split(".")[0]
        return "broken-package %s %s" % (name, exc)
    text = str(exc)
    if "out of memory" in text.lower():
        return "out-of-memory"
    return "%s: %s" % (type(exc).__name__, text)


def run(main):
    """Runs a runner's main and ends the process with the job's exit code."""
    try:
        main()
    except SystemExit:
        raise
    except KeyboardInterrupt:
        sys.exit(130)
    except BaseException as exc:
        sys.stdout.flush()
        traceback.print_exc()
        sys.stderr.write("QUILLMOOR_ERROR " + " ".join(reason_for(exc).split()) + "\n")
        sys.stderr.flush()
        sys.exit(1)
    sys.exit(0)


def load_model_module(args, relative, name):
    """Imports a module of the model's own code from its file under the model folder."""
    import importlib.util

    path = model_path(args, relative)
    if not os.path.isfile(path):
        raise JobError("not-downloaded", relative)
    folder = os.path.dirname(path)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    found.loader.exec_module(module)
    return module


def model_code(args, package):
    """Puts the model folder's "src" on the import path and imports the model's package by name."""
    import importlib

    source = model_path(args, "src")
    if source not in sys.path:
        sys.path.insert(0, source)
    return importlib.import_module(package)


def splat_records(positions, scales, colours, opacities, rotations, limit=None):
    """Gaussian splats as ".splat" records of 32 bytes, the most visible first.

    positions and scales (linear) are N x 3, colours N x 3 and opacities N in 0..1, rotations
    N x 4 quaternions (w, x, y, z). The most visible splat has the largest product of its three
    scales and its opacity; `limit` keeps only that many of the most visible.
    """
    import numpy as np

    positions = np.asarray(positions, dtype=np.float32).reshape(-1, 3)
    count = len(positions)
    scales = np.asarray(scales, dtype=np.float32).reshape(count, 3)
    colours = np.asarray(colours, dtype=np.float32).reshape(count, 3)
    opacities = np.asarray(opacities, dtype=np.float32).reshape(count)
    rotations = np.asarray(rotations, dtype=np.float32).reshape(count, 4)
    keep = (np.isfinite(positions).all(axis=1) & np.isfinite(scales).all(axis=1) & (scales > 0).all(axis=1)
            & np.isfinite(colours).all(axis=1) & np.isfinite(opacities) & np.isfinite(rotations).all(axis=1))
    order = np.argsort(-(scales.prod(axis=1) * np.clip(opacities, 0.0, 1.0))[keep], kind="stable")
    picked = np.flatnonzero(keep)[order]
    if limit is not None:
        picked = picked[:limit]
    if len(picked) == 0:
        raise JobError("bad-output", "the model produced no usable splats")
    norms = np.linalg.norm(rotations[picked], axis=1, keepdims=True)
    quats = np.where(norms > 0, rotations[picked] / np.maximum(norms, 1e-12), np.array([1, 0, 0, 0], np.float32))
    records = np.zeros(len(picked), dtype=[("p", "<f4", 3), ("s", "<f4", 3), ("c", "u1", 4), ("r", "u1", 4)])
    records["p"] = positions[picked]
    records["s"] = scales[picked]
    rgba = np.concatenate([colours[picked], opacities[picked, None]], axis=1)
    records["c"] = np.clip(np.round(rgba * 255.0), 0, 255).astype(np.uint8)
    records["r"] = np.clip(np.round(quats * 128.0 + 128.0), 0, 255).astype(np.uint8)
    data = records.tobytes()
    if len(data) == 0 or len(data) % 32:
        raise JobError("bad-output", "the splat file is not whole records")
    return data


def ffmpeg():
    """The ffmpeg program: the one on PATH, else the one imageio-ffmpeg carries."""
    import shutil

    found = shutil.which("ffmpeg")
    if found:
        return found
    try:
        import imageio_ffmpeg
    except ImportError:
        raise JobError("missing-package", "ffmpeg")
    return imageio_ffmpeg.get_ffmpeg_exe()


def encode_video(frames, path, width, height, fps):
    """Encodes RGB frames (height x width x 3 uint8 arrays) as H.264 in an MP4 file."""
    import subprocess

    import numpy as np

    command = [ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
               "-s", "%dx%d" % (width, height), "-r", str(fps), "-i", "-", "-c:v", "libx264", "-pix_fmt",
               "yuv420p", "-movflags", "+faststart", "-f", "mp4", path]
    encoder = subprocess.Popen(command, stdin=subprocess.PIPE)
    count = 0
    try:
        for frame in frames:
            frame = np.ascontiguousarray(frame, dtype=np.uint8)
            if frame.shape != (height, width, 3):
                shape = "x".join(map(str, frame.shape))
                raise JobError("bad-output", "a frame is %s, not %dx%d" % (shape, width, height))
            encoder.stdin.write(frame.tobytes())
            count += 1
    finally:
        encoder.stdin.close()
        code = encoder.wait()
    if count == 0:
        raise JobError("bad-output", "the model produced no video frames")
    if code != 0:
        raise JobError("bad-output", "ffmpeg could not encode the video (exit %d)" % code)


def mesh_glb(vertices, faces, colours=None):
    """A GLB of one mesh (geometry, optionally with a colour per vertex); refuses an empty mesh."""
    import numpy as np
    import trimesh

    vertices = np.asarray(vertices, dtype=np.float64).reshape(-1, 3)
    faces = np.asarray(faces, dtype=np.int64).reshape(-1, 3)
    if len(vertices) < 3 or len(faces) == 0 or not np.isfinite(vertices).all():
        raise JobError("bad-output", "the model produced an empty mesh")
    mesh = trimesh.Trimesh(vertices=vertices, faces=faces, vertex_colors=colours, process=False)
    return mesh.export(file_type="glb")
