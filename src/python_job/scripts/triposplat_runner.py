"""TripoSplat: a picture to a Gaussian splat.

Reads "image.png", writes "model.splat". The model's code is the "triposplat" package under the
model folder's "src"; its weights are the encoder, the shape model and the splat decoder under
"weights". Only one of them is on the device at a time.
"""
import quillmoor_job as job

STAGES = 6
CODE = "src/triposplat/__init__.py"
ENCODER = "weights/encoder.safetensors"
SHAPE = "weights/shape.safetensors"
DECODER = "weights/decoder.safetensors"
STEPS = 20
GUIDANCE = 3.0
SHIFT = 3.0
SEED = 42
MIN_SPLATS = 32768
MAX_SPLATS = 262144
DEFAULT_SPLATS = 131072


def splat_count(wanted, per_point):
    """The wanted count clamped to the allowed range, rounded to whole points of the decoder."""
    wanted = max(MIN_SPLATS, min(MAX_SPLATS, int(wanted)))
    points = max(1, round(wanted / per_point))
    while points * per_point > MAX_SPLATS and points > 1:
        points -= 1
    while points * per_point < MIN_SPLATS and (points + 1) * per_point <= MAX_SPLATS:
        points += 1
    return points


def main():
    parser = job.parser("TripoSplat: a picture to a Gaussian splat")
    parser.add_argument("--device", choices=["cuda", "mps"], default=None)
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--steps", type=int, default=STEPS)
    parser.add_argument("--splats", type=int, default=DEFAULT_SPLATS)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    picture = job.read_picture(job.job_file(args, "image.png"))
    job.need_model_files(args, CODE, ENCODER, SHAPE, DECODER)
    job.offline()

    job.stage(2, STAGES, "cutout")
    import quillmoor_cutout

    picture = quillmoor_cutout.cut_out(picture, args)

    job.stage(3, STAGES, "encode")
    triposplat = job.model_code(args, "triposplat")
    device = job.pick_device(("cuda", "mps"), args.device)
    encoder = triposplat.load_encoder(job.model_path(args, ENCODER), device)
    condition = triposplat.encode_image(encoder, picture)
    del encoder
    job.free_gpu()

    job.stage(4, STAGES, "shape")
    shape_model = triposplat.load_shape_model(job.model_path(args, SHAPE), device)
    latents = triposplat.sample_shape(shape_model, condition, steps=args.steps, guidance=GUIDANCE, shift=SHIFT,
                                      seed=args.seed, on_step=lambda i, n: job.step(i, n))
    del shape_model
    job.free_gpu()

    job.stage(5, STAGES, "splats")
    decoder = triposplat.load_decoder(job.model_path(args, DECODER), device)
    points = splat_count(args.splats, int(decoder.splats_per_point))
    splats = triposplat.decode_splats(decoder, latents, points=points)
    del decoder
    job.free_gpu()

    job.stage(6, STAGES, "save")
    data = job.splat_records(splats["positions"], splats["scales"], splats["colours"], splats["opacities"],
                             splats["rotations"])
    job.write_output(args, "model.splat", data)


job.run(main)
