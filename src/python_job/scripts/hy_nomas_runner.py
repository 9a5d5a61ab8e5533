"""Hy-Nomas: a shot description and a camera move to a video.

Reads "job.json", writes "video.mp4" (H.264, 1280 x 720, 24 frames per second), made of segments
of about five seconds. The model's code is the "hy_nomas" package under the model folder's "src";
its weights are under "weights". It runs on Linux with an RTX 40 series or Hopper GPU only.
"""
import sys

import quillmoor_job as job

STAGES = 4
CODE = "src/hy_nomas/__init__.py"
TRANSFORMER = "weights/transformer.safetensors"
VAE = "weights/vae.safetensors"
TEXT_ENCODER = "weights/text_encoder.safetensors"
CAMERAS = ("none", "push_in", "pull_out", "pan_left", "pan_right", "tilt_up", "tilt_down", "truck_left",
           "truck_right", "crane_up", "crane_down", "arc")
WIDTH, HEIGHT, FPS = 1280, 720, 24
SEGMENT_SECONDS = 5.0


def read_job(args):
    request = job.read_request(args, "job.json")
    return {
        "prompt": job.request_text(request, "prompt", 4000, required=True, cut=True),
        "seconds": job.request_number(request, "seconds", 5, 2, 20),
        "camera": job.request_choice(request, "camera", "none", CAMERAS),
        "seed": job.request_number(request, "seed", 42, whole=True) % (2 ** 31),
    }


def segments(seconds):
    """Segment lengths in frames: about five seconds each, adding up to the take's length."""
    total = max(1, round(seconds * FPS))
    count = max(1, round(seconds / SEGMENT_SECONDS))
    return [total // count + (1 if i < total % count else 0) for i in range(count)]


def main():
    parser = job.parser("Hy-Nomas: a shot description and a camera move to a video")
    parser.add_argument("--device", choices=["cuda"], default=None)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    shot = read_job(args)
    if not sys.platform.startswith("linux"):
        raise job.JobError("no-cuda", "Hy-Nomas runs on Linux only")
    job.need_model_files(args, CODE, TRANSFORMER, VAE, TEXT_ENCODER)
    job.offline()

    job.stage(2, STAGES, "load")
    hy_nomas = job.model_code(args, "hy_nomas")
    device = job.pick_device(("cuda",), args.device)
    import torch

    capability = torch.cuda.get_device_capability(0)
    if capability < (8, 9):
        raise job.JobError("old-gpu", "compute capability %d.%d; Hy-Nomas needs an RTX 40 series or Hopper GPU"
                           % capability)
    if capability not in ((8, 9), (9, 0)):
        raise job.JobError("Hy-Nomas runs only on an RTX 40 series or Hopper GPU")
    pipeline = hy_nomas.load_pipeline(job.model_path(args, TRANSFORMER), job.model_path(args, VAE),
                                      job.model_path(args, TEXT_ENCODER), device)

    job.stage(3, STAGES, "generate")
    lengths = segments(shot["seconds"])
    frames = []
    for number, length in enumerate(lengths):
        job.step(number + 1, len(lengths))
        frames.extend(pipeline.generate(shot["prompt"], camera=shot["camera"], frames=length, width=WIDTH,
                                        height=HEIGHT, fps=FPS, seed=shot["seed"] + number,
                                        previous=frames[-1] if frames else None))
    del pipeline
    job.free_gpu()

    job.stage(4, STAGES, "save")
    job.write_output(args, "video.mp4", lambda path: job.encode_video(frames, path, WIDTH, HEIGHT, FPS))


job.run(main)
