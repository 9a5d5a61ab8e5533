"""Cuts the background away from pictures with the BiRefNet model of the model folder.

A picture that already has see-through pixels is used as it is and never reaches the model.
The model is built from "src/cutout/model.py" and loaded from
"weights/cutout/birefnet.safetensors"; it runs in half precision on an NVIDIA GPU and in full
precision elsewhere, and is freed (with the GPU's cache) before the job's own model loads.
"""
import quillmoor_job as job

MODEL_CODE = "src/cutout/model.py"
MODEL_WEIGHTS = "weights/cutout/birefnet.safetensors"
SIZE = 1024  # the square the model sees
MEAN = (0.485, 0.456, 0.406)
STD = (0.229, 0.224, 0.225)


def _load(args, device):
    job.need_model_files(args, MODEL_CODE, MODEL_WEIGHTS)
    import torch
    from safetensors.torch import load_file

    code = job.load_model_module(args, MODEL_CODE, "quillmoor_birefnet")
    model = code.BiRefNet()
    state = load_file(job.model_path(args, MODEL_WEIGHTS))
    missing, unexpected = model.load_state_dict(state, strict=False)
    if missing or unexpected:
        raise job.JobError("weights-mismatch", "the cut-out weights do not fit its code (%d missing, %d unexpected)"
                           % (len(missing), len(unexpected)))
    dtype = torch.float16 if device == "cuda" else torch.float32
    return model.to(device=device, dtype=dtype).eval(), dtype


def _matte(model, dtype, device, picture):
    import numpy as np
    import torch
    from PIL import Image

    rgb = picture.convert("RGB")
    square = np.asarray(rgb.resize((SIZE, SIZE), Image.BILINEAR), dtype=np.float32) / 255.0
    square = (square - np.array(MEAN, dtype=np.float32)) / np.array(STD, dtype=np.float32)
    batch = torch.from_numpy(square.transpose(2, 0, 1)).unsqueeze(0).to(device=device, dtype=dtype)
    with torch.no_grad():
        predictions = model(batch)
        if isinstance(predictions, (list, tuple)):
            predictions = predictions[-1]
        matte = predictions.sigmoid()[0, 0].float().cpu().numpy()
    matte = Image.fromarray((np.clip(matte, 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8), "L")
    out = rgb.convert("RGBA")
    out.putalpha(matte.resize(rgb.size, Image.BILINEAR))
    return out


def cut_out_all(pictures, args, device=None):
    """The pictures as RGBA with their backgrounds cut away, loading the model at most once."""
    results = list(pictures)
    todo = [i for i, picture in enumerate(results) if not job.has_cutout(picture)]
    if not todo:
        return results
    job.need_model_files(args, MODEL_CODE, MODEL_WEIGHTS)
    if device is None:
        device = job.pick_device(("cuda", "mps", "cpu"))
    model, dtype = _load(args, device)
    try:
        for i in todo:
            results[i] = _matte(model, dtype, device, results[i])
    finally:
        del model
        job.free_gpu()
    return results


def cut_out(picture, args, device=None):
    return cut_out_all([picture], args, device)[0]
