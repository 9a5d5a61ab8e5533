"""ai-toolkit: a LoRA for a FLUX.2 klein base model from the user's pictures.

Reads "settings.json" and "pictures.bin", writes "lora.safetensors". One runner script serves
both bases; the model folder's name ("aitoolkit-klein-4b" or "aitoolkit-klein-9b") says which.
The training code is ai-toolkit's "toolkit" package under the model folder's "src"; the base
model is under "weights/base".
"""
import os
import re
import shutil
import struct

import quillmoor_job as job

STAGES = 4
CODE = "src/toolkit/job.py"
BASE_FILES = ("weights/base/model_index.json", "weights/base/transformer/diffusion_pytorch_model.safetensors",
              "weights/base/vae/diffusion_pytorch_model.safetensors",
              "weights/base/text_encoder/model.safetensors")
SETTING_KEYS = ("version", "base", "steps", "rank", "learningRate", "resolution", "trigger")
BASES = {"klein-4b": 16, "klein-9b": 24}  # base -> GiB of GPU memory it needs
RANKS = (8, 16, 32)
LEARNING_RATES = ("5e-5", "1e-4", "2e-4")
RESOLUTIONS = (512, 768, 1024)
PICTURES_MAGIC = b"QMPICS01"
MIN_PICTURES, MAX_PICTURES = 4, 50
MAX_CAPTION = 2000
MAX_PICTURE = 40 * 1024 * 1024
LORA_NAME = re.compile(r"^(diffusion_model|transformer)\.[A-Za-z0-9_.]+\.(lora_A|lora_B|lora_down|lora_up)\.weight$")


def model_base(args):
    name = os.path.basename(os.path.normpath(args.model))
    return name[len("aitoolkit-"):] if name.startswith("aitoolkit-") else name


def whole(settings, key):
    value = settings.get(key)
    if isinstance(value, bool) or not isinstance(value, int):
        raise job.JobError("bad-input", "settings.json: %s is not a whole number" % key)
    return value


def read_settings(args):
    settings = job.read_request(args, "settings.json")
    for key in settings:
        if key not in SETTING_KEYS:
            raise job.JobError("bad-input", "settings.json: %s is not a setting" % key)
    for key in SETTING_KEYS:
        if settings.get(key) is None:
            raise job.JobError("bad-input", "settings.json: %s is missing" % key)
    if whole(settings, "version") != 1:
        raise job.JobError("bad-input", "settings.json: version %s is not 1" % settings["version"])
    base = settings["base"]
    if base not in BASES:
        raise job.JobError("bad-input", "settings.json: base must be one of " + ", ".join(BASES))
    if base != model_base(args):
        raise job.JobError("bad-input", "settings.json: base %s is not the base of this model" % base)
    steps = whole(settings, "steps")
    if not 100 <= steps <= 3000:
        raise job.JobError("bad-input", "settings.json: steps must be 100 to 3000")
    if whole(settings, "rank") not in RANKS:
        raise job.JobError("bad-input", "settings.json: rank must be 8, 16 or 32")
    if settings["learningRate"] not in LEARNING_RATES:
        raise job.JobError("bad-input", "settings.json: learningRate must be one of " + ", ".join(LEARNING_RATES))
    if whole(settings, "resolution") not in RESOLUTIONS:
        raise job.JobError("bad-input", "settings.json: resolution must be 512, 768 or 1024")
    return {
        "base": base,
        "steps": steps,
        "rank": settings["rank"],
        "learningRate": float(settings["learningRate"]),
        "resolutions": [r for r in RESOLUTIONS if r <= settings["resolution"]],
        "trigger": job.request_text(settings, "trigger", MAX_CAPTION, required=True),
    }


def picture_kind(data):
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "png"
    if data.startswith(b"\xff\xd8\xff"):
        return "jpg"
    if len(data) >= 12 and data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "webp"
    return None


def read_pictures(path):
    """[(caption, picture bytes, kind)] of "pictures.bin", checked whole."""
    def bad(detail):
        return job.JobError("bad-input", "pictures.bin " + detail)

    with open(path, "rb") as f:
        def take(count, what):
            data = f.read(count)
            if len(data) != count:
                raise bad("ends inside " + what)
            return data

        if take(8, "its magic") != PICTURES_MAGIC:
            raise bad("is not a Quillmoor picture set")
        count = struct.unpack("<I", take(4, "its count"))[0]
        if not MIN_PICTURES <= count <= MAX_PICTURES:
            raise bad("holds %d pictures; %d to %d are needed" % (count, MIN_PICTURES, MAX_PICTURES))
        pictures = []
        for number in range(1, count + 1):
            length = struct.unpack("<I", take(4, "a caption length"))[0]
            if length > MAX_CAPTION:
                raise bad("caption %d is longer than %d bytes" % (number, MAX_CAPTION))
            try:
                caption = take(length, "a caption").decode("utf-8")
            except UnicodeDecodeError:
                raise bad("caption %d is not UTF-8" % number)
            length = struct.unpack("<I", take(4, "a picture length"))[0]
            if not 1 <= length <= MAX_PICTURE:
                raise bad("picture %d is %d bytes; 1 byte to 40 MiB are allowed" % (number, length))
            data = take(length, "a picture")
            kind = picture_kind(data)
            if kind is None:
                raise bad("picture %d is not PNG, JPEG or WebP" % number)
            pictures.append((" ".join(caption.split()), data, kind))
        if f.read(1):
            raise bad("has bytes after its last picture")
    return pictures


def write_dataset(args, pictures):
    """The pictures with their captions as ai-toolkit reads a data set: picture and same-named .txt."""
    folder = job.job_file(args, "dataset")
    os.makedirs(folder, exist_ok=True)
    for number, (caption, data, kind) in enumerate(pictures, start=1):
        source = os.path.join(folder, "picture_%02d.%s" % (number, kind))
        with open(source, "wb") as out:
            out.write(data)
        picture = job.read_picture(source)
        os.remove(source)
        picture.save(os.path.join(folder, "%02d.png" % number), format="PNG")
        with open(os.path.join(folder, "%02d.txt" % number), "w", encoding="utf-8") as out:
            out.write(caption)
    return folder


def check_lora(path):
    """The trained file must be a LoRA the app can load: LoRA tensors only, in whole pairs."""
    from safetensors import safe_open

    with safe_open(path, framework="pt") as f:
        names = list(f.keys())
    weights = [n for n in names if not n.endswith(".alpha")]
    if not weights or not all(LORA_NAME.match(n) for n in weights):
        raise job.JobError("bad-output", "the LoRA's tensor names are not ones the app can load")
    stems = {}
    for name in weights:
        stem, part = name.rsplit(".", 2)[0], name.rsplit(".", 2)[1]
        stems.setdefault(stem, set()).add(part)
    if any(parts not in ({"lora_A", "lora_B"}, {"lora_down", "lora_up"}) for parts in stems.values()):
        raise job.JobError("bad-output", "the LoRA has a tensor without its pair")


def main():
    parser = job.parser("ai-toolkit: a LoRA for a FLUX.2 klein base model")
    parser.add_argument("--device", choices=["cuda"], default=None)
    args = parser.parse_args()

    job.stage(1, STAGES, "prepare")
    settings = read_settings(args)
    pictures = read_pictures(job.job_file(args, "pictures.bin"))
    dataset = write_dataset(args, pictures)
    job.need_model_files(args, CODE, *BASE_FILES)
    job.offline()

    job.stage(2, STAGES, "load")
    toolkit = job.model_code(args, "toolkit.job")
    device = job.pick_device(("cuda",), args.device)
    import torch

    needed = BASES[settings["base"]]
    if torch.cuda.get_device_properties(0).total_memory < needed * 1024 ** 3:
        raise job.JobError("this training needs an NVIDIA GPU with at least %d GiB of memory" % needed)
    output = job.job_file(args, "training")
    config = {"job": "extension", "config": {"name": "lora", "process": [{
        "type": "sd_trainer", "training_folder": output, "device": device + ":0",
        "trigger_word": settings["trigger"],
        "network": {"type": "lora", "linear": settings["rank"], "linear_alpha": settings["rank"]},
        "save": {"dtype": "bf16", "save_every": settings["steps"], "max_step_saves_to_keep": 1},
        "datasets": [{"folder_path": dataset, "caption_ext": "txt", "resolution": settings["resolutions"]}],
        "train": {"batch_size": 1, "steps": settings["steps"], "lr": settings["learningRate"],
                  "optimizer": "adamw8bit", "gradient_checkpointing": True, "dtype": "bf16", "seed": 42},
        "model": {"name_or_path": job.model_path(args, "weights/base"), "arch": "flux2_klein_" + settings["base"][6:],
                  "quantize": True},
        "sample": {"sample_every": settings["steps"] + 1, "prompts": []},
    }]}}
    trainer = toolkit.get_job(config)
    process = trainer.process[0]

    job.stage(3, STAGES, "train")
    done = [0]
    original = process.hook_train_loop

    def counted(*a, **k):
        result = original(*a, **k)
        done[0] += 1
        job.step(min(done[0], settings["steps"]), settings["steps"])
        return result

    process.hook_train_loop = counted
    trainer.run()
    trainer.cleanup()

    job.stage(4, STAGES, "save")
    trained = os.path.join(output, "lora", "lora.safetensors")
    if not os.path.isfile(trained):
        raise job.JobError("bad-output", "the training left no LoRA")
    check_lora(trained)
    job.write_output(args, "lora.safetensors", lambda path: shutil.copyfile(trained, path))


job.run(main)
