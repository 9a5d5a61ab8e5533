"""The Parler-TTS decoder (the published layout "decoder.model.decoder.*": the codebooks' embeddings
summed, the embedded prompt before them, sinusoidal positions (cosines, then sines), pre-norm layers
of causal self-attention with grouped key/value heads, cross-attention over the projected T5
encoding of the description, and a feed-forward part; one head per codebook) written in PyTorch from
its published description. Gives each codebook's logits at the last position.

usage: torch_parler.py WEIGHTS CONFIG DESCRIPTION PROMPT FRAMES OUT
DESCRIPTION and PROMPT are comma lists of ids; FRAMES a comma list of frames' codes, codebook by
codebook within a frame.
"""
import json
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
sys.path.insert(0, os.path.dirname(__file__))
from torch_reference import load_safetensors, write_floats  # noqa: E402
from torch_t5 import t5_encode  # noqa: E402

weights_path, config_path, description_text, prompt_text, frames_text, out_path = sys.argv[1:]
config = json.load(open(config_path))
W = load_safetensors(weights_path)
dc = config["decoder"]
d, heads, codebooks = dc["hidden_size"], dc["num_attention_heads"], dc["num_codebooks"]
kv_heads = dc.get("num_key_value_heads") or heads
cross_kv_heads = dc.get("num_cross_attention_key_value_heads") or kv_heads
hd = d // heads
P = "decoder.model.decoder."


def ids(text):
    return torch.tensor([int(t) for t in text.split(",")])


def lin(x, p):
    y = x @ W[p + ".weight"].T
    return y + W[p + ".bias"] if p + ".bias" in W else y


def ln(x, p):
    return F.layer_norm(x, (d,), W[p + ".weight"], W[p + ".bias"], 1e-5)


def attention(x, kv, p, groups, causal):
    n, m = x.shape[0], kv.shape[0]
    q = (lin(x, p + ".q_proj") * hd**-0.5).view(n, heads, hd).transpose(0, 1)
    k = lin(kv, p + ".k_proj").view(m, groups, hd).transpose(0, 1).repeat_interleave(heads // groups, dim=0)
    v = lin(kv, p + ".v_proj").view(m, groups, hd).transpose(0, 1).repeat_interleave(heads // groups, dim=0)
    scores = q @ k.transpose(-1, -2)
    if causal:
        scores = scores.masked_fill(torch.triu(torch.ones(n, m, dtype=torch.bool), 1), -math.inf)
    return lin((torch.softmax(scores, -1) @ v).transpose(0, 1).reshape(n, d), p + ".out_proj")


def activation(x):
    name = dc.get("activation_function", "gelu")
    if name == "gelu":
        return F.gelu(x)
    if name in ("gelu_new", "gelu_pytorch_tanh", "gelu_fast"):
        return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x.pow(3))))
    if name in ("silu", "swish"):
        return F.silu(x)
    return F.relu(x)


t5 = {k[len("text_encoder."):]: v for k, v in W.items() if k.startswith("text_encoder.")}
encoded = t5_encode(t5, config["text_encoder"], ids(description_text))
if "enc_to_dec_proj.weight" in W:
    encoded = lin(encoded, "enc_to_dec_proj")

frames = ids(frames_text).view(-1, codebooks)
audio = sum(W[f"{P}embed_tokens.{k}.weight"][frames[:, k]] for k in range(codebooks))
if dc.get("scale_embedding"):
    audio = audio * math.sqrt(d)
x = torch.cat([W["embed_prompts.weight"][ids(prompt_text)], audio], dim=0)
n = x.shape[0]
half = d // 2
freq = torch.exp(torch.arange(half, dtype=torch.float32) * -(math.log(10000.0) / (half - 1)))
angles = torch.arange(n, dtype=torch.float32)[:, None] * freq[None, :]
x = x + torch.cat([torch.cos(angles), torch.sin(angles)], dim=1)
i = 0
while f"{P}layers.{i}.self_attn_layer_norm.weight" in W:
    p = f"{P}layers.{i}."
    h = ln(x, p + "self_attn_layer_norm")
    x = x + attention(h, h, p + "self_attn", kv_heads, True)
    x = x + attention(ln(x, p + "encoder_attn_layer_norm"), encoded, p + "encoder_attn", cross_kv_heads, False)
    x = x + lin(activation(lin(ln(x, p + "final_layer_norm"), p + "fc1")), p + "fc2")
    i += 1
last = ln(x, P + "layer_norm")[-1]
write_floats(out_path, torch.stack([last @ W[f"decoder.lm_heads.{k}.weight"].T for k in range(codebooks)]))
