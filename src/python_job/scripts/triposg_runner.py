"""TripoSG: a picture to a shape without colour.

Reads "image.png", writes "mesh.glb". The model's code is the "triposg" package under the model
folder's "src"; its weights are the pipeline's parts under "weights/triposg". The cut-out is put
on white, cropped to the object and padded square by ten per cent before the model sees it.
"""
import quillmoor_job as job

STAGES = 5
CODE = "src/triposg/pipelines/pipeline_triposg.py"
WEIGHTS = ("weights/triposg/model_index.json", "weights/triposg/transformer/diffusion_pytorch_model.safetensors",
           "weights/triposg/vae/diffusion_pytorch_model.safetensors",
           "weights/triposg/image_encoder_dinov2/model.safetensors")
STEPS = 50
GUIDANCE = 7.0
SEED = 42
PADDING = 0.10


def on_white(picture):
    """The object on white, cropped to it and padded square by PADDING of its larger side."""
    from PIL import Image

    rgba = picture.convert("RGBA")
    box = rgba.getchannel("A").getbbox()
    if box is None:
        raise job.JobError("bad-input", "nothing was left of the picture once its background was cut away")
    white = Image.new("RGBA", rgba.size, (255, 255, 255, 255))
    white.alpha_composite(rgba)
    subject = white.convert("RGB").crop(box)
    side = round(max(subject.size) * (1.0 + 2 * PADDING))
    square = Image.new("RGB", (side, side), (255, 255, 255))
    square.paste(subject, ((side - subject.width) // 2, (side - subject.height) // 2))
    return square


def main():
    parser = job.parser("TripoSG: a picture to a shape without colour")
    parser.add_argument("--device", choices=["cuda"], default=None)
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--steps", type=int, default=STEPS)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    picture = job.read_picture(job.job_file(args, "image.png"))
    job.need_model_files(args, CODE, *WEIGHTS)
    job.offline()

    job.stage(2, STAGES, "cutout")
    import quillmoor_cutout

    picture = on_white(quillmoor_cutout.cut_out(picture, args))

    job.stage(3, STAGES, "load")
    triposg = job.model_code(args, "triposg.pipelines.pipeline_triposg")
    device = job.pick_device(("cuda",), args.device)
    import torch

    pipeline = triposg.TripoSGPipeline.from_pretrained(
        job.model_path(args, "weights/triposg")).to(device, torch.float16)

    job.stage(4, STAGES, "shape")
    result = pipeline(image=picture, generator=torch.Generator(device=device).manual_seed(args.seed),
                      num_inference_steps=args.steps, guidance_scale=GUIDANCE)
    vertices, faces = result.samples[0]
    del pipeline
    job.free_gpu()

    job.stage(5, STAGES, "save")
    job.write_output(args, "mesh.glb", job.mesh_glb(vertices, faces))


job.run(main)
