"""The diffusers AutoencoderKL decoder written in PyTorch from its published description:
post_quant_conv, conv_in, the middle block (resnet, single-head self-attention over the pixels,
resnet), the up blocks (resnets, nearest doubling and a convolution), group norm, SiLU, conv_out.
Group norms take 32 groups and eps 1e-6.

usage: torch_vae.py WEIGHTS LATENTS CHANNELS SIDE OUT
"""
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from torch_reference import load_safetensors, read_floats, write_floats  # noqa: E402

weights_path, latents_path, channels, side, out_path = sys.argv[1:]
W = load_safetensors(weights_path)
z = read_floats(latents_path, (1, int(channels), int(side), int(side)))


def conv(x, p, pad=None):
    w = W[p + ".weight"]
    return F.conv2d(x, w, W[p + ".bias"], padding=w.shape[-1] // 2 if pad is None else pad)


def gn(x, p):
    return F.group_norm(x, 32, W[p + ".weight"], W[p + ".bias"], 1e-6)


def resnet(x, p):
    h = conv(F.silu(gn(x, p + "norm1")), p + "conv1")
    h = conv(F.silu(gn(h, p + "norm2")), p + "conv2")
    if p + "conv_shortcut.weight" in W:
        x = conv(x, p + "conv_shortcut")
    return x + h


def lin(x, p):
    w = W[p + ".weight"]
    return x @ (w[:, :, 0, 0] if w.dim() == 4 else w).T + W[p + ".bias"]


def attention(x, p):
    b, c, h, w = x.shape
    names = ("to_q", "to_k", "to_v", "to_out.0") if p + "to_q.weight" in W else ("query", "key", "value", "proj_attn")
    t = gn(x, p + "group_norm").view(b, c, h * w).transpose(1, 2)
    q, k, v = (lin(t, p + n) for n in names[:3])
    a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(c), dim=-1) @ v
    return x + lin(a, p + names[3]).transpose(1, 2).view(b, c, h, w)


x = conv(z, "post_quant_conv")
x = conv(x, "decoder.conv_in")
x = resnet(x, "decoder.mid_block.resnets.0.")
x = attention(x, "decoder.mid_block.attentions.0.")
x = resnet(x, "decoder.mid_block.resnets.1.")
i = 0
while f"decoder.up_blocks.{i}.resnets.0.conv1.weight" in W:
    p = f"decoder.up_blocks.{i}."
    j = 0
    while f"{p}resnets.{j}.conv1.weight" in W:
        x = resnet(x, f"{p}resnets.{j}.")
        j += 1
    if p + "upsamplers.0.conv.weight" in W:
        x = conv(F.interpolate(x, scale_factor=2.0, mode="nearest"), p + "upsamplers.0.conv")
    i += 1
x = conv(F.silu(gn(x, "decoder.conv_norm_out")), "decoder.conv_out")
write_floats(out_path, x)
