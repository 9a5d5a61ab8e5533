"""The DAC decoder (the published layout "quantizer.quantizers.<i>.codebook/out_proj",
"decoder.model.*": a 7-tap convolution, blocks of snake, weight-normalised transposed convolution
(kernel 2 x stride, padding ceil(stride / 2)) and three residual units with dilations 1, 3 and 9,
then snake, a 7-tap convolution and tanh) written in PyTorch from its published description.

usage: torch_dac.py WEIGHTS PREFIX CODEBOOKS CODES OUT   (CODES: codebook by codebook, comma list)
"""
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from torch_reference import load_safetensors, write_floats  # noqa: E402

weights_path, prefix, codebooks, codes_text, out_path = sys.argv[1:]
codebooks = int(codebooks)
W = {k[len(prefix):]: v for k, v in load_safetensors(weights_path).items() if k.startswith(prefix)}
codes = torch.tensor([int(c) for c in codes_text.split(",")]).view(codebooks, -1)


def weight(p):
    if p + ".weight_v" in W:
        g, v = W[p + ".weight_g"], W[p + ".weight_v"]
    else:
        g, v = W[p + ".parametrizations.weight.original0"], W[p + ".parametrizations.weight.original1"]
    norm = v.flatten(1).norm(dim=1).view(-1, *([1] * (v.dim() - 1)))
    return g * v / norm


def conv(x, p, dilation=1):
    w = weight(p)
    return F.conv1d(x, w, W[p + ".bias"], padding=(w.shape[-1] - 1) * dilation // 2, dilation=dilation)


def snake(x, p):
    alpha = W[p + ".alpha"]
    return x + (alpha + 1e-9).reciprocal() * torch.sin(alpha * x).pow(2)


z = 0
for i in range(codebooks):
    q = f"quantizer.quantizers.{i}."
    z = z + conv(W[q + "codebook.weight"][codes[i]].T[None], q + "out_proj")
d = "decoder.model."
x = conv(z, d + "0")
j = 1
while f"{d}{j}.block.0.alpha" in W:
    b = f"{d}{j}.block."
    x = snake(x, b + "0")
    w = weight(b + "1")
    stride = w.shape[-1] // 2
    x = F.conv_transpose1d(x, w, W[b + "1.bias"], stride=stride, padding=math.ceil(stride / 2))
    for u, dilation in enumerate((1, 3, 9)):
        r = f"{b}{u + 2}.block."
        y = conv(snake(conv(snake(x, r + "0"), r + "1", dilation), r + "2"), r + "3")
        pad = (x.shape[-1] - y.shape[-1]) // 2
        x = (x[..., pad:-pad] if pad > 0 else x) + y
    j += 1
x = torch.tanh(conv(snake(x, f"{d}{j}"), f"{d}{j + 1}"))
write_floats(out_path, x[0, 0])
