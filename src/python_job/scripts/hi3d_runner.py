"""Hi3D: a model and a picture of the same object to a finer model (geometry only).

Reads "mesh.bin" and "image.png", writes "mesh.glb". The model's code is the "hi3d" package under
the model folder's "src"; its weights are under "weights". It needs an NVIDIA GPU of compute
capability 8.0 or newer; below 48 GiB of GPU memory the model is offloaded to the CPU in turns.
The result is fitted back, centre to centre with one uniform scale, into the input's bounding box.
"""
import quillmoor_job as job

CODE = "src/hi3d/__init__.py"
UNET = "weights/unet.safetensors"
VAE = "weights/vae.safetensors"
RESOLUTIONS = {512: 1, 1024: 2}  # resolution -> refine passes
OFFLOAD_BELOW = 48 * 1024 ** 3
SEED = 42


def fit_into_box(vertices, reference):
    """`vertices` moved and scaled uniformly so that their box sits centred in the reference box."""
    import numpy as np

    low, high = vertices.min(axis=0), vertices.max(axis=0)
    ref_low, ref_high = reference.min(axis=0), reference.max(axis=0)
    size, ref_size = high - low, ref_high - ref_low
    ratios = [r / s for r, s in zip(ref_size, size) if s > 0]
    scale = min(ratios) if ratios else 1.0
    return ((vertices - (low + high) / 2.0) * scale + (ref_low + ref_high) / 2.0).astype(np.float32)


def main():
    parser = job.parser("Hi3D: a model and a picture to a finer model")
    parser.add_argument("--device", choices=["cuda"], default=None)
    parser.add_argument("--resolution", type=int, choices=sorted(RESOLUTIONS), default=1024)
    parser.add_argument("--seed", type=int, default=SEED)
    args = parser.parse_args()
    passes = RESOLUTIONS[args.resolution]
    stages = 3 + passes

    job.stage(1, stages, "prepare")
    positions, faces = job.read_mesh(job.job_file(args, "mesh.bin"))
    picture = job.read_picture(job.job_file(args, "image.png"))
    job.need_model_files(args, CODE, UNET, VAE)
    job.offline()

    job.stage(2, stages, "load")
    hi3d = job.model_code(args, "hi3d")
    device = job.pick_device(("cuda",), args.device)
    import torch

    capability = torch.cuda.get_device_capability(0)
    if capability < (8, 0):
        raise job.JobError("old-gpu", "compute capability %d.%d, the model needs 8.0 or newer" % capability)
    offload = torch.cuda.get_device_properties(0).total_memory < OFFLOAD_BELOW
    pipeline = hi3d.load_pipeline(job.model_path(args, UNET), job.model_path(args, VAE), device,
                                  sequential_cpu_offload=offload)

    vertices, triangles = positions, faces
    for number in range(passes):
        job.stage(3 + number, stages, "refine")
        size = args.resolution // (2 ** (passes - 1 - number))
        vertices, triangles = pipeline.refine(vertices, triangles, picture, resolution=size, seed=args.seed,
                                              on_step=lambda i, n: job.step(i, n))

    job.stage(stages, stages, "save")
    import numpy as np

    vertices = np.asarray(vertices, dtype=np.float32).reshape(-1, 3)
    if len(vertices) < 3 or not np.isfinite(vertices).all():
        raise job.JobError("bad-output", "the model produced an empty mesh")
    job.write_output(args, "mesh.glb", job.mesh_glb(fit_into_box(vertices, positions), triangles))


job.run(main)
