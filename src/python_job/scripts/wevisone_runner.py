"""WeVisOne-VL: words naming something in a picture to its cut-out, matte or mask.

Reads "image.png" and "request.json", writes "result.png". The model's code is the "wevisone"
package under the model folder's "src"; its weights are under "weights".
"""
import io

import quillmoor_job as job

STAGES = 5
CODE = "src/wevisone/__init__.py"
WEIGHTS = "weights/model.safetensors"
OUTPUTS = ("cutout", "matte", "mask")
CROP_MARGIN = 0.02


def read_request(args):
    request = job.read_request(args)
    return {
        "query": job.request_text(request, "query", 300, required=True),
        "output": job.request_choice(request, "output", "cutout", OUTPUTS),
        "crop": job.request_flag(request, "crop", False),
    }


def result_picture(picture, matte, output, crop):
    """The result of one request: the picture with the matte as alpha, the matte, or its mask."""
    if output == "matte":
        return matte
    if output == "mask":
        return matte.point(lambda v: 255 if v >= 128 else 0)
    out = picture.convert("RGBA")
    out.putalpha(matte)
    if crop:
        box = matte.getbbox()
        if box:
            margin = round(CROP_MARGIN * max(box[2] - box[0], box[3] - box[1]))
            box = (max(0, box[0] - margin), max(0, box[1] - margin), min(out.width, box[2] + margin),
                   min(out.height, box[3] + margin))
            out = out.crop(box)
    return out


def png_bytes(picture):
    buffer = io.BytesIO()
    picture.save(buffer, format="PNG")
    return buffer.getvalue()


def main():
    parser = job.parser("WeVisOne-VL: words naming something in a picture to its cut-out, matte or mask")
    parser.add_argument("--device", choices=["cuda", "mps"], default=None)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    request = read_request(args)
    picture = job.read_picture(job.job_file(args, "image.png"))
    job.need_model_files(args, CODE, WEIGHTS)
    job.offline()

    job.stage(2, STAGES, "load")
    wevisone = job.model_code(args, "wevisone")
    device = job.pick_device(("cuda", "mps"), args.device)
    import torch

    if device == "cuda":
        dtype = torch.bfloat16 if torch.cuda.is_bf16_supported() else torch.float32
    else:
        dtype = torch.float32
    model = wevisone.load_model(job.model_path(args, WEIGHTS), device, dtype)

    job.stage(3, STAGES, "locate")
    found = model.locate(picture.convert("RGB"), request["query"])
    if not found:
        raise job.JobError("not-found")

    job.stage(4, STAGES, "matte")
    matte = model.matte(picture.convert("RGB"), found)
    if matte is None or matte.size != picture.size:
        raise job.JobError("bad-output", "the matte does not fit the picture")
    matte = matte.convert("L")
    if matte.getextrema()[1] == 0:
        raise job.JobError("not-found")

    job.stage(5, STAGES, "save")
    job.write_output(args, "result.png", png_bytes(result_picture(picture, matte, request["output"], request["crop"])))


job.run(main)
