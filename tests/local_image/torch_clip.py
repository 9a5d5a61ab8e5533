"""The CLIP text transformer (the published "text_model.*" layout, causal self-attention, pre-norm
layers) written in PyTorch from its published description, giving what SDXL reads of it: the
penultimate hidden states (hidden_states[-2], no final norm) and the pooled output (the final-normed
last hidden state at the position of the largest token id) through "text_projection" when present.

usage: torch_clip.py WEIGHTS ACTIVATION TOKENS HIDDEN_OUT POOLED_OUT    (ACTIVATION: quick_gelu or gelu)
"""
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from torch_reference import load_safetensors, write_floats  # noqa: E402

weights_path, activation, tokens_text, hidden_path, pooled_path = sys.argv[1:]
W = load_safetensors(weights_path)
ids = torch.tensor([int(t) for t in tokens_text.split(",")])
width = W["text_model.embeddings.token_embedding.weight"].shape[1]
heads = max(1, width // 64)


def lin(x, p):
    return x @ W[p + ".weight"].T + W[p + ".bias"]


def ln(x, p):
    return F.layer_norm(x, (width,), W[p + ".weight"], W[p + ".bias"], 1e-5)


def act(x):
    return x * torch.sigmoid(1.702 * x) if activation == "quick_gelu" else F.gelu(x)


n = len(ids)
x = W["text_model.embeddings.token_embedding.weight"][ids] + W["text_model.embeddings.position_embedding.weight"][:n]
states = [x]
i = 0
while f"text_model.encoder.layers.{i}.layer_norm1.weight" in W:
    p = f"text_model.encoder.layers.{i}."
    h = ln(x, p + "layer_norm1")
    hd = width // heads
    q = (lin(h, p + "self_attn.q_proj") * hd**-0.5).view(n, heads, hd).transpose(0, 1)
    k = lin(h, p + "self_attn.k_proj").view(n, heads, hd).transpose(0, 1)
    v = lin(h, p + "self_attn.v_proj").view(n, heads, hd).transpose(0, 1)
    scores = (q @ k.transpose(-1, -2)).masked_fill(torch.triu(torch.ones(n, n, dtype=torch.bool), 1), -math.inf)
    a = (torch.softmax(scores, -1) @ v).transpose(0, 1).reshape(n, width)
    x = x + lin(a, p + "self_attn.out_proj")
    x = x + lin(act(lin(ln(x, p + "layer_norm2"), p + "mlp.fc1")), p + "mlp.fc2")
    states.append(x)
    i += 1
pooled = ln(x, "text_model.final_layer_norm")[int(torch.argmax(ids))]
if "text_projection.weight" in W:
    pooled = pooled @ W["text_projection.weight"].T
write_floats(hidden_path, states[-2])
write_floats(pooled_path, pooled)
