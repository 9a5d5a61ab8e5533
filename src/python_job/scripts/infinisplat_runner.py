"""InfiniSplat v2: overlapping pictures, or one equirectangular panorama, of a still place to a
Gaussian splat.

Reads "image.png" to "image_8.png" (two to eight pictures) or "panorama.png" (360 by 180
degrees, cut into 24 fixed 60-degree views), writes "scene.splat". The model's code is the
"infinisplat" package under the model folder's "src"; its weights are under "weights".
"""
import math
import os

import quillmoor_job as job

STAGES = 5
CODE = "src/infinisplat/__init__.py"
WEIGHTS = "weights/model.safetensors"
PICTURES = ["image.png"] + ["image_%d.png" % n for n in range(2, 9)]
PANORAMA = "panorama.png"
PICTURE_SIDE = 2048
PICTURE_VIEW = 518
PANORAMA_VIEW = 770
VIEW_FOV = 60.0
MAX_SPLATS = 2097152
# The panorama's 24 views (yaw, pitch in degrees): twelve around the horizon, six above, six below.
PANORAMA_VIEWS = ([(yaw, 0.0) for yaw in range(0, 360, 30)] + [(yaw, 45.0) for yaw in range(0, 360, 60)]
                  + [(yaw, -45.0) for yaw in range(30, 390, 60)])


def inputs(args):
    pictures = [n for n in PICTURES if os.path.isfile(job.job_file(args, n))]
    panorama = os.path.isfile(job.job_file(args, PANORAMA))
    if panorama and pictures:
        raise job.JobError("bad-input", "send either a panorama or pictures, not both")
    if not panorama and len(pictures) < 2:
        raise job.JobError("bad-input", "InfiniSplat needs at least two overlapping pictures of the place")
    return pictures, panorama


def panorama_view(panorama, yaw, pitch, size):
    """One square perspective view of `VIEW_FOV` degrees out of an equirectangular panorama."""
    import numpy as np
    from PIL import Image

    source = np.asarray(panorama.convert("RGB"))
    height, width = source.shape[:2]
    focal = (size / 2.0) / math.tan(math.radians(VIEW_FOV) / 2.0)
    grid = (np.arange(size, dtype=np.float64) + 0.5 - size / 2.0) / focal
    x, y = np.meshgrid(grid, -grid)
    z = np.ones_like(x)
    cp, sp = math.cos(math.radians(pitch)), math.sin(math.radians(pitch))
    y, z = y * cp + z * sp, -y * sp + z * cp
    cy, sy = math.cos(math.radians(yaw)), math.sin(math.radians(yaw))
    x, z = x * cy + z * sy, -x * sy + z * cy
    longitude = np.arctan2(x, z)
    latitude = np.arctan2(y, np.hypot(x, z))
    u = ((longitude / (2 * math.pi) + 0.5) * width).astype(np.int64) % width
    v = np.clip(((0.5 - latitude / math.pi) * height).astype(np.int64), 0, height - 1)
    return Image.fromarray(source[v, u], "RGB")


def views(args, pictures, panorama):
    """(views, their size, the yaw and pitch of each panorama view or None for pictures)."""
    if panorama:
        picture = job.read_picture(job.job_file(args, PANORAMA))
        ratio = picture.width / float(picture.height)
        if abs(ratio - 2.0) > 0.02:
            raise job.JobError("bad-input", "panorama.png is %d by %d pixels, not a 2:1 equirectangular panorama"
                               % (picture.width, picture.height))
        return ([panorama_view(picture, yaw, pitch, PANORAMA_VIEW) for yaw, pitch in PANORAMA_VIEWS],
                PANORAMA_VIEW, PANORAMA_VIEWS)
    loaded = [job.fit_picture(job.read_picture(job.job_file(args, n)).convert("RGB"), PICTURE_SIDE) for n in pictures]
    return loaded, PICTURE_VIEW, None


def main():
    parser = job.parser("InfiniSplat v2: pictures or a panorama of a place to a Gaussian splat")
    parser.add_argument("--device", choices=["cuda"], default=None)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    pictures, panorama = inputs(args)
    shots, size, directions = views(args, pictures, panorama)
    job.need_model_files(args, CODE, WEIGHTS)
    job.offline()

    job.stage(2, STAGES, "load")
    infinisplat = job.model_code(args, "infinisplat")
    device = job.pick_device(("cuda",), args.device)
    model = infinisplat.load_model(job.model_path(args, WEIGHTS), device)

    job.stage(3, STAGES, "encode")
    features = model.encode(shots, view_size=size, directions=directions, fov=VIEW_FOV if directions else None)

    job.stage(4, STAGES, "shape")
    scene = model.reconstruct(features, on_step=lambda i, n: job.step(i, n))

    job.stage(5, STAGES, "splats")
    splats = model.splats(scene, limit=MAX_SPLATS)
    del model
    job.free_gpu()
    data = job.splat_records(splats["positions"], splats["scales"], splats["colours"], splats["opacities"],
                             splats["rotations"], limit=MAX_SPLATS)
    job.write_output(args, "scene.splat", data)


job.run(main)
