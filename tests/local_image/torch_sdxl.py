"""What SDXL's UNet predicts for a prompt, the text conditioning included, as the published pipeline
builds it: both CLIP text encoders (torch_clip.py) read the prompt's token ids; their penultimate
hidden states are joined along the width (first encoder first); the second encoder's projected pooled
embedding and the size features (original size, crop top-left (0, 0), target size) are the added
conditioning of the UNet forward pass (torch_unet.py).

usage: torch_sdxl.py CLIP CLIP2 TOKENS TOKENS2 UNET SAMPLE SIDE TIMESTEP HEIGHT WIDTH WORKDIR OUT
"""
import os
import runpy
import sys

import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
from torch_reference import read_floats, write_floats  # noqa: E402

clip, clip2, tokens, tokens2, unet, sample, side, timestep, height, width, work, out = sys.argv[1:]


def run(script, *args):
    saved = sys.argv
    sys.argv = [script, *args]
    try:
        runpy.run_path(os.path.join(here, script), run_name="__main__")
    finally:
        sys.argv = saved


def path(name):
    return os.path.join(work, name)


# The published configuration: quick GELU in the first encoder, exact GELU in the second.
run("torch_clip.py", clip, "quick_gelu", tokens, path("hidden1.f32"), path("pooled1.f32"))
run("torch_clip.py", clip2, "gelu", tokens2, path("hidden2.f32"), path("pooled2.f32"))
positions = len(tokens.split(","))
first = read_floats(path("hidden1.f32"), (positions, -1))
second = read_floats(path("hidden2.f32"), (positions, -1))
context = torch.cat([first, second], dim=-1)
write_floats(path("context.f32"), context)
pooled = read_floats(path("pooled2.f32"), (-1,))
run("torch_unet.py", unet, sample, "1", side, path("context.f32"), str(positions), str(context.shape[1]), timestep,
    path("pooled2.f32"), str(len(pooled)), f"{height},{width}", out, "0")
