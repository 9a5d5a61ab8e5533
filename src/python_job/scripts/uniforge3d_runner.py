"""UniForge3D: one to four pictures of an object to a textured model.

Reads "image.png" and any of "image_2.png" to "image_4.png", writes "mesh.glb". The first
picture anchors the views; every picture is cut out first. The model's code is the "uniforge3d"
package under the model folder's "src"; its weights are under "weights".
"""
import os

import quillmoor_job as job

STAGES = 7
CODE = "src/uniforge3d/__init__.py"
ENCODER = "weights/encoder.safetensors"
SHAPE = "weights/shape.safetensors"
TEXTURE = "weights/texture.safetensors"
NAMES = ("image.png", "image_2.png", "image_3.png", "image_4.png")
SEED = 42


def main():
    parser = job.parser("UniForge3D: one to four pictures of an object to a textured model")
    parser.add_argument("--device", choices=["cuda"], default=None)
    parser.add_argument("--seed", type=int, default=SEED)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    names = [n for n in NAMES if n == NAMES[0] or os.path.isfile(job.job_file(args, n))]
    pictures = [job.read_picture(job.job_file(args, n)) for n in names]
    job.need_model_files(args, CODE, ENCODER, SHAPE, TEXTURE)
    job.offline()

    job.stage(2, STAGES, "cutout")
    import quillmoor_cutout

    pictures = quillmoor_cutout.cut_out_all(pictures, args)

    job.stage(3, STAGES, "load")
    uniforge3d = job.model_code(args, "uniforge3d")
    device = job.pick_device(("cuda",), args.device)
    pipeline = uniforge3d.load_pipeline(job.model_path(args, ENCODER), job.model_path(args, SHAPE),
                                        job.model_path(args, TEXTURE), device)

    job.stage(4, STAGES, "encode")
    views = pipeline.encode(pictures[0], pictures[1:])

    job.stage(5, STAGES, "shape")
    shape = pipeline.shape(views, seed=args.seed, on_step=lambda i, n: job.step(i, n))
    if shape is None or len(shape.faces) == 0:
        raise job.JobError("bad-output", "the model produced an empty mesh")

    job.stage(6, STAGES, "textures")
    textured = pipeline.texture(shape, views, seed=args.seed, on_step=lambda i, n: job.step(i, n))

    job.stage(7, STAGES, "save")
    job.write_output(args, "mesh.glb", lambda path: pipeline.export_glb(textured, path))


job.run(main)
