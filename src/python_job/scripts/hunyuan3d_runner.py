"""Hunyuan3D-2.1: a picture to a model with base-colour, metallic and roughness textures.

Reads "image.png", writes "mesh.glb". The model's code is the "hy3dshape" and "hy3dpaint"
packages under the model folder's "src"; every checkpoint is a safetensors file under "weights".
Any other pickle in the model folder is refused before anything loads.
"""
import os

import quillmoor_job as job

STAGES = 7
SHAPE_CODE = "src/hy3dshape/pipelines.py"
PAINT_CODE = "src/hy3dpaint/textureGenPipeline.py"
SHAPE_WEIGHTS = "weights/shape/model.safetensors"
SHAPE_CONFIG = "weights/shape/config.yaml"
PAINT_WEIGHTS = "weights/paint/unet.safetensors"
UPSCALER = "weights/paint/realesrgan_x4.safetensors"
SHAPE_STEPS = 50
SHAPE_GUIDANCE = 5.0
OCTREE = 384
VIEWS = 6
VIEW_SIZE = 512
UPSCALE = 4
TEXTURE_SIZE = 4096
SEED = 42
PICKLES = (".ckpt", ".pt", ".pth", ".bin", ".pkl", ".pickle")


def refuse_pickles(args):
    """Checkpoints load as safetensors only: a pickle could run any code when it is opened."""
    for folder, _, files in os.walk(job.model_path(args, "weights")):
        for name in files:
            if name.lower().endswith(PICKLES):
                relative = os.path.relpath(os.path.join(folder, name), args.model).replace(os.sep, "/")
                raise job.JobError("bad-model", relative + " is not a safetensors checkpoint")


def main():
    parser = job.parser("Hunyuan3D-2.1: a picture to a textured model")
    parser.add_argument("--device", choices=["cuda"], default=None)
    parser.add_argument("--seed", type=int, default=SEED)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    picture = job.read_picture(job.job_file(args, "image.png"))
    job.need_model_files(args, SHAPE_CODE, PAINT_CODE, SHAPE_WEIGHTS, SHAPE_CONFIG, PAINT_WEIGHTS, UPSCALER)
    refuse_pickles(args)
    job.offline()

    job.stage(2, STAGES, "cutout")
    import quillmoor_cutout

    picture = quillmoor_cutout.cut_out(picture, args)

    job.stage(3, STAGES, "shape")
    shapes = job.model_code(args, "hy3dshape.pipelines")
    device = job.pick_device(("cuda",), args.device)
    import torch

    pipeline = shapes.Hunyuan3DDiTFlowMatchingPipeline.from_single_file(
        ckpt_path=job.model_path(args, SHAPE_WEIGHTS), config_path=job.model_path(args, SHAPE_CONFIG),
        device=device, use_safetensors=True)
    mesh = pipeline(image=picture, num_inference_steps=SHAPE_STEPS, guidance_scale=SHAPE_GUIDANCE,
                    octree_resolution=OCTREE, generator=torch.Generator(device=device).manual_seed(args.seed))[0]
    del pipeline
    job.free_gpu()
    if mesh is None or len(mesh.faces) == 0:
        raise job.JobError("bad-output", "the model produced an empty mesh")

    job.stage(4, STAGES, "load")
    paint = job.model_code(args, "hy3dpaint.textureGenPipeline")
    config = paint.Hunyuan3DPaintConfig(max_num_view=VIEWS, resolution=VIEW_SIZE)
    config.multiview_pretrained_path = job.model_path(args, PAINT_WEIGHTS)
    config.realesrgan_ckpt_path = job.model_path(args, UPSCALER)
    config.upscale = UPSCALE
    config.texture_size = TEXTURE_SIZE
    config.device = device
    painter = paint.Hunyuan3DPaintPipeline(config)

    job.stage(5, STAGES, "textures")
    views = painter.paint_views(mesh, picture, seed=args.seed)

    job.stage(6, STAGES, "bake")
    textured = painter.bake(mesh, views, texture_size=TEXTURE_SIZE, save_size=TEXTURE_SIZE // 2)

    job.stage(7, STAGES, "save")
    job.write_output(args, "mesh.glb", lambda path: painter.export_glb(textured, path))


job.run(main)
