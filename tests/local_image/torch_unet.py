"""The diffusers UNet2DConditionModel forward pass written in PyTorch from its published description,
for the tensor names of a checkpoint, with SDXL's added conditioning ("text_time"): the pooled text
embedding and the sinusoidal features of (original height, width, crop top, left, target height,
width) through add_embedding, added to the time embedding.

usage: torch_unet.py WEIGHTS SAMPLE BATCH SIDE CONTEXT POSITIONS CROSS TIMESTEP POOLED POOLED_WIDTH SIZES OUT SD15_HEADS
SIZES is "h,w;h,w" (one pair per picture); POOLED may be "-" for a network without add_embedding.
"""
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from torch_reference import load_safetensors, read_floats, write_floats  # noqa: E402

(weights_path, sample_path, batch, side, context_path, positions, cross, timestep, pooled_path, pooled_width,
 sizes_text, out_path, sd15_heads) = sys.argv[1:]
batch, side, positions, cross, pooled_width = int(batch), int(side), int(positions), int(cross), int(pooled_width)
timestep = float(timestep)
sd15_heads = sd15_heads == "1"
W = load_safetensors(weights_path)


def timestep_embedding(t, dim):
    # flip_sin_to_cos=True, downscale_freq_shift=0
    half = dim // 2
    exponent = -math.log(10000) * torch.arange(half, dtype=torch.float64) / half
    emb = t.to(torch.float64)[:, None] * torch.exp(exponent)[None, :]
    return torch.cat([torch.cos(emb), torch.sin(emb)], dim=-1).to(torch.float32)


def lin(x, p):
    w = W[p + ".weight"]
    if w.dim() == 4:
        w = w[:, :, 0, 0]
    y = x @ w.T
    if p + ".bias" in W:
        y = y + W[p + ".bias"]
    return y


def conv(x, p, stride=1, pad=1):
    return F.conv2d(x, W[p + ".weight"], W[p + ".bias"], stride=stride, padding=pad)


def gn(x, p, eps):
    return F.group_norm(x, 32, W[p + ".weight"], W[p + ".bias"], eps)


def ln(x, p):
    return F.layer_norm(x, (x.shape[-1],), W[p + ".weight"], W[p + ".bias"], 1e-5)


def resnet(x, p, temb):
    h = conv(F.silu(gn(x, p + "norm1", 1e-5)), p + "conv1")
    h = h + lin(F.silu(temb), p + "time_emb_proj")[:, :, None, None]
    h = conv(F.silu(gn(h, p + "norm2", 1e-5)), p + "conv2")
    if p + "conv_shortcut.weight" in W:
        x = conv(x, p + "conv_shortcut", pad=0)
    return x + h


def attention(x, ctx, p, heads):
    q, k, v = lin(x, p + ".to_q"), lin(ctx, p + ".to_k"), lin(ctx, p + ".to_v")
    b, n, c = q.shape
    d = c // heads
    q = q.view(b, n, heads, d).transpose(1, 2)
    k = k.view(b, -1, heads, d).transpose(1, 2)
    v = v.view(b, -1, heads, d).transpose(1, 2)
    a = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d), dim=-1) @ v
    return lin(a.transpose(1, 2).reshape(b, n, c), p + ".to_out.0")


def transformer(x, p, ctx):
    b, c, hh, ww = x.shape
    h = gn(x, p + "norm", 1e-6).permute(0, 2, 3, 1).reshape(b, hh * ww, c)
    h = lin(h, p + "proj_in")
    inner = h.shape[-1]
    heads = 8 if sd15_heads else max(1, inner // 64)
    i = 0
    while f"{p}transformer_blocks.{i}.norm1.weight" in W:
        blk = f"{p}transformer_blocks.{i}."
        n = ln(h, blk + "norm1")
        h = h + attention(n, n, blk + "attn1", heads)
        n = ln(h, blk + "norm2")
        h = h + attention(n, ctx, blk + "attn2", heads)
        n = ln(h, blk + "norm3")
        value, gate = lin(n, blk + "ff.net.0.proj").chunk(2, dim=-1)
        h = h + lin(value * F.gelu(gate), blk + "ff.net.2")
        i += 1
    h = lin(h, p + "proj_out").reshape(b, hh, ww, c).permute(0, 3, 1, 2)
    return h + x


def indices(prefix, suffix):
    i = 0
    while f"{prefix}{i}{suffix}" in W:
        yield i
        i += 1


sample = read_floats(sample_path, (batch, 4, side, side))
context = read_floats(context_path, (batch, positions, cross))
base = W["conv_in.weight"].shape[0]
emb = lin(F.silu(lin(timestep_embedding(torch.full((batch,), timestep), base), "time_embedding.linear_1")),
          "time_embedding.linear_2")
if "add_embedding.linear_1.weight" in W:
    text_embeds = read_floats(pooled_path, (batch, pooled_width))
    time_ids = torch.tensor([[float(v) for v in pair.split(",")] for pair in sizes_text.split(";")])
    time_ids = torch.stack([torch.tensor([r[0], r[1], 0.0, 0.0, r[0], r[1]]) for r in time_ids])
    time_embeds = timestep_embedding(time_ids.flatten(), 256).reshape(batch, -1)
    add_embeds = torch.cat([text_embeds, time_embeds], dim=-1)
    emb = emb + lin(F.silu(lin(add_embeds, "add_embedding.linear_1")), "add_embedding.linear_2")

h = conv(sample, "conv_in")
skips = [h]
for i in indices("down_blocks.", ".resnets.0.conv1.weight"):
    p = f"down_blocks.{i}."
    for j in indices(p + "resnets.", ".conv1.weight"):
        h = resnet(h, f"{p}resnets.{j}.", emb)
        if f"{p}attentions.{j}.norm.weight" in W:
            h = transformer(h, f"{p}attentions.{j}.", context)
        skips.append(h)
    if p + "downsamplers.0.conv.weight" in W:
        h = conv(h, p + "downsamplers.0.conv", stride=2)
        skips.append(h)
h = resnet(h, "mid_block.resnets.0.", emb)
h = transformer(h, "mid_block.attentions.0.", context)
h = resnet(h, "mid_block.resnets.1.", emb)
for i in indices("up_blocks.", ".resnets.0.conv1.weight"):
    p = f"up_blocks.{i}."
    for j in indices(p + "resnets.", ".conv1.weight"):
        h = resnet(torch.cat([h, skips.pop()], dim=1), f"{p}resnets.{j}.", emb)
        if f"{p}attentions.{j}.norm.weight" in W:
            h = transformer(h, f"{p}attentions.{j}.", context)
    if p + "upsamplers.0.conv.weight" in W:
        h = conv(F.interpolate(h, scale_factor=2.0, mode="nearest"), p + "upsamplers.0.conv")
out = conv(F.silu(gn(h, "conv_norm_out", 1e-5)), "conv_out")
write_floats(out_path, out)
