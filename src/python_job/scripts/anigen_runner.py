"""AniGen: a picture to a rigged model coloured per vertex (no texture).

Reads "image.png", writes "mesh.glb". The model's code is the "anigen" package under the model
folder's "src"; its weights are the shape and rig models under "weights". Its attention needs
xformers or flash-attn.
"""
import importlib.util

import quillmoor_job as job

STAGES = 7
CODE = "src/anigen/__init__.py"
SHAPE = "weights/shape.safetensors"
RIG = "weights/rig.safetensors"
SHAPE_STEPS = 25
RIG_STEPS = 25
SHAPE_GUIDANCE = 7.5
RIG_GUIDANCE = 3.0
SEED = 42


def attention_backend():
    for name in ("xformers", "flash_attn"):
        if importlib.util.find_spec(name) is not None:
            return name
    raise job.JobError("missing-package", "xformers")


def main():
    parser = job.parser("AniGen: a picture to a rigged, coloured model")
    parser.add_argument("--device", choices=["cuda"], default=None)
    parser.add_argument("--seed", type=int, default=SEED)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    picture = job.read_picture(job.job_file(args, "image.png"))
    job.need_model_files(args, CODE, SHAPE, RIG)
    job.offline()

    job.stage(2, STAGES, "cutout")
    import quillmoor_cutout

    picture = quillmoor_cutout.cut_out(picture, args)

    job.stage(3, STAGES, "load")
    anigen = job.model_code(args, "anigen")
    backend = attention_backend()
    device = job.pick_device(("cuda",), args.device)
    pipeline = anigen.load_pipeline(job.model_path(args, SHAPE), job.model_path(args, RIG), device,
                                    attention=backend)

    job.stage(4, STAGES, "shape")
    shape = pipeline.shape(picture, steps=SHAPE_STEPS, guidance=SHAPE_GUIDANCE, seed=args.seed,
                           on_step=lambda i, n: job.step(i, n))

    job.stage(5, STAGES, "rig")
    rig = pipeline.rig(shape, steps=RIG_STEPS, guidance=RIG_GUIDANCE, seed=args.seed,
                       on_step=lambda i, n: job.step(i, n))
    if rig is None or len(rig.joints) == 0:
        raise job.JobError("no-skeleton")

    job.stage(6, STAGES, "mesh")
    model = pipeline.mesh(shape, rig, vertex_colours=True, texture=False)
    if model is None or len(model.vertices) < 3 or len(model.faces) == 0:
        raise job.JobError("bad-output", "the model produced an empty mesh")

    job.stage(7, STAGES, "save")
    job.write_output(args, "mesh.glb", lambda path: pipeline.export_glb(model, path))


job.run(main)
