"""Whisper (the published encoder-decoder, in the checkpoint layout "model.encoder.*",
"model.decoder.*") written in PyTorch from its published description: the logits after every token.

usage: torch_whisper.py MODEL_DIR MEL FRAMES TOKENS OUT
MEL holds num_mel_bins rows of FRAMES floats; TOKENS is a comma list; OUT gets len(TOKENS) x vocab floats.
"""
import json
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from torch_reference import load_safetensors, read_floats, write_floats  # noqa: E402

model_dir, mel_path, frames, tokens_text, out_path = sys.argv[1:]
config = json.load(open(os.path.join(model_dir, "config.json")))
W = load_safetensors(os.path.join(model_dir, "model.safetensors"))
d = config["d_model"]


def lin(x, p):
    y = x @ W[p + ".weight"].T
    return y + W[p + ".bias"] if p + ".bias" in W else y


def ln(x, p):
    return F.layer_norm(x, (d,), W[p + ".weight"], W[p + ".bias"], 1e-5)


def attention(x, kv, p, heads, causal):
    hd = d // heads
    q = lin(x, p + ".q_proj") * hd**-0.5
    k, v = lin(kv, p + ".k_proj"), lin(kv, p + ".v_proj")
    q = q.view(-1, heads, hd).transpose(0, 1)
    k = k.view(-1, heads, hd).transpose(0, 1)
    v = v.view(-1, heads, hd).transpose(0, 1)
    scores = q @ k.transpose(-1, -2)
    if causal:
        n = scores.shape[-1]
        scores = scores.masked_fill(torch.triu(torch.ones(n, n, dtype=torch.bool), 1), float("-inf"))
    out = torch.softmax(scores, dim=-1) @ v
    return lin(out.transpose(0, 1).reshape(-1, d), p + ".out_proj")


def layer(x, p, heads, audio=None):
    h = ln(x, p + ".self_attn_layer_norm")
    x = x + attention(h, h, p + ".self_attn", heads, audio is not None)
    if audio is not None:
        x = x + attention(ln(x, p + ".encoder_attn_layer_norm"), audio, p + ".encoder_attn", heads, False)
    h = ln(x, p + ".final_layer_norm")
    return x + lin(F.gelu(lin(h, p + ".fc1")), p + ".fc2")


mel = read_floats(mel_path, (config["num_mel_bins"], int(frames)))[None]
x = F.gelu(F.conv1d(mel, W["model.encoder.conv1.weight"], W["model.encoder.conv1.bias"], padding=1))
x = F.gelu(F.conv1d(x, W["model.encoder.conv2.weight"], W["model.encoder.conv2.bias"], stride=2, padding=1))
x = x[0].T
x = x + W["model.encoder.embed_positions.weight"][: x.shape[0]]
for i in range(config["encoder_layers"]):
    x = layer(x, f"model.encoder.layers.{i}", config["encoder_attention_heads"])
audio = ln(x, "model.encoder.layer_norm")

tokens = torch.tensor([int(t) for t in tokens_text.split(",")])
h = W["model.decoder.embed_tokens.weight"][tokens] + W["model.decoder.embed_positions.weight"][: len(tokens)]
for i in range(config["decoder_layers"]):
    h = layer(h, f"model.decoder.layers.{i}", config["decoder_attention_heads"], audio)
h = ln(h, "model.decoder.layer_norm")
projection = W.get("proj_out.weight", W["model.decoder.embed_tokens.weight"])
write_floats(out_path, h @ projection.T)
