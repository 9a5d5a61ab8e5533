"""Matrix-Game 4.0: a clip of the 3D blocking rendered as one of the model's worlds.

Reads "job.json" and "guide.video" (any video the installed ffmpeg reads), writes "video.mp4"
(H.264, 864 x 480, the guide's frame rate and length). The model's code is the "matrix_game"
package under the model folder's "src"; its weights are under "weights". The encoder is freed
before the main model loads.
"""
import json
import subprocess

import quillmoor_job as job

STAGES = 4
CODE = "src/matrix_game/__init__.py"
ENCODER = "weights/encoder.safetensors"
MODEL = "weights/model.safetensors"
VAE = "weights/vae.safetensors"
SCENES = ("castle", "egypt", "racing")
WIDTH, HEIGHT = 864, 480
DENOISING_STEPS = 2
# The guide is read as a plain local file by a video demuxer only: a playlist or concat file would
# make ffmpeg open other files or addresses named inside it.
GUIDE_READ = ["-protocol_whitelist", "file",
              "-format_whitelist", "mov,matroska,avi,mpegts,mpeg,flv,asf,ogg,gif,ivf,h264,hevc,rawvideo"]


def read_job(args):
    request = job.read_request(args, "job.json")
    if request.get("scene") is None:
        raise job.JobError("bad-input", "scene is missing")
    return {
        "scene": job.request_choice(request, "scene", None, SCENES),
        "prompt": job.request_text(request, "prompt", 8192, cut=True),
        "seed": job.request_number(request, "seed", 0, whole=True) % (2 ** 31),
    }


def probe(path):
    """The guide's frame rate (as ffmpeg's fraction text) and frame count."""
    import os

    ffprobe = os.path.join(os.path.dirname(job.ffmpeg()), "ffprobe")
    command = [ffprobe if os.path.exists(ffprobe) else "ffprobe", "-v", "error"] + GUIDE_READ + [
        "-select_streams", "v:0", "-count_frames", "-of", "json",
        "-show_entries", "stream=avg_frame_rate,r_frame_rate,nb_read_frames", path]
    try:
        result = subprocess.run(command, capture_output=True, check=False)
        streams = json.loads(result.stdout or b"{}").get("streams") or []
    except (OSError, ValueError):
        streams = []
    if not streams:
        raise job.JobError("bad-input", "guide.video is not a video ffmpeg can read")
    stream = streams[0]
    rate = stream.get("avg_frame_rate") or "0/0"
    if rate in ("0/0", "0/1"):
        rate = stream.get("r_frame_rate") or "0/0"
    try:
        top, bottom = (int(x) for x in rate.split("/"))
        frames = int(stream.get("nb_read_frames") or 0)
    except ValueError:
        top, bottom, frames = 0, 0, 0
    if top <= 0 or bottom <= 0 or frames <= 0:
        raise job.JobError("bad-input", "guide.video has no frames")
    return rate, frames


def guide_frames(path):
    """The guide's frames, scaled to the model's size, as height x width x 3 arrays."""
    import numpy as np

    command = [job.ffmpeg(), "-nostdin", "-v", "error"] + GUIDE_READ + [
        "-i", path, "-vf", "scale=%d:%d" % (WIDTH, HEIGHT), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]
    decoder = subprocess.Popen(command, stdout=subprocess.PIPE)
    size = WIDTH * HEIGHT * 3
    frames = []
    while True:
        data = decoder.stdout.read(size)
        if len(data) < size:
            break
        frames.append(np.frombuffer(data, dtype=np.uint8).reshape(HEIGHT, WIDTH, 3))
    decoder.stdout.close()
    if decoder.wait() != 0 or not frames:
        raise job.JobError("bad-input", "guide.video could not be decoded")
    return frames


def main():
    parser = job.parser("Matrix-Game 4.0: a clip of the blocking rendered as one of the model's worlds")
    parser.add_argument("--device", choices=["cuda"], default=None)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    request = read_job(args)
    job.need_model_files(args, CODE, ENCODER, MODEL, VAE)
    guide = job.job_file(args, "guide.video")
    rate, _ = probe(guide)
    frames = guide_frames(guide)
    job.offline()

    job.stage(2, STAGES, "load")
    matrix_game = job.model_code(args, "matrix_game")
    device = job.pick_device(("cuda",), args.device)
    encoder = matrix_game.load_encoder(job.model_path(args, ENCODER), device)
    condition = matrix_game.encode_guide(encoder, frames, scene=request["scene"],
                                         prompt=request["prompt"] if request["scene"] == "racing" else "")
    del encoder
    job.free_gpu()
    model = matrix_game.load_model(job.model_path(args, MODEL), job.model_path(args, VAE), device,
                                   scene=request["scene"])

    job.stage(3, STAGES, "render")
    rendered = list(matrix_game.render(model, condition, frames=len(frames), steps=DENOISING_STEPS,
                                       seed=request["seed"], on_step=lambda i, n: job.step(i, n)))
    del model
    job.free_gpu()
    if len(rendered) != len(frames):
        raise job.JobError("bad-output",
                           "the model rendered %d of the guide's %d frames" % (len(rendered), len(frames)))

    job.stage(4, STAGES, "save")
    job.write_output(args, "video.mp4", lambda path: job.encode_video(rendered, path, WIDTH, HEIGHT, rate))


job.run(main)
