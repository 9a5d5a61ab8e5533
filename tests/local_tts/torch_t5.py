"""The T5 encoder (the published layout "encoder.block.<i>.layer.0.SelfAttention.*", relative-position
buckets from block 0, root-mean-square norms, attention without scaling, the gated feed-forward with
the tanh GELU for "gated-gelu") written in PyTorch from its published description.

usage: torch_t5.py WEIGHTS CONFIG PREFIX TOKENS OUT   (CONFIG: the text encoder's JSON object)
"""
import json
import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from torch_reference import load_safetensors, write_floats  # noqa: E402


def t5_encode(W, c, ids):
    """The final hidden states of the token ids; W holds the encoder's tensors without their prefix."""
    heads, d_kv = c["num_heads"], c["d_kv"]
    eps = c.get("layer_norm_epsilon", 1e-6)
    proj = c.get("feed_forward_proj", "relu")
    gated = proj.startswith("gated-")
    act_name = proj.split("-")[-1]

    def act(x):
        if act_name == "gelu":  # the gated form's published activation is the tanh GELU
            return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x.pow(3))))
        return F.relu(x)

    def rms(x, p):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * W[p + ".weight"]

    def bucket(rel, num_buckets, max_distance):
        num_buckets //= 2
        out = (rel > 0).long() * num_buckets
        rel = rel.abs()
        max_exact = num_buckets // 2
        large = max_exact + (torch.log(rel.float() / max_exact) / math.log(max_distance / max_exact)
                             * (num_buckets - max_exact)).long()
        large = torch.min(large, torch.full_like(large, num_buckets - 1))
        return out + torch.where(rel < max_exact, rel, large)

    n = len(ids)
    pos = torch.arange(n)
    buckets = bucket(pos[None, :] - pos[:, None], c["relative_attention_num_buckets"],
                     c["relative_attention_max_distance"])
    bias = W["encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"][buckets].permute(2, 0, 1)
    x = W["shared.weight"][ids]
    i = 0
    while f"encoder.block.{i}.layer.0.layer_norm.weight" in W:
        b = f"encoder.block.{i}.layer."
        h = rms(x, b + "0.layer_norm")
        q, k, v = (h @ W[b + f"0.SelfAttention.{m}.weight"].T for m in "qkv")
        q, k, v = (t.view(n, heads, d_kv).transpose(0, 1) for t in (q, k, v))
        a = torch.softmax(q @ k.transpose(-1, -2) + bias, dim=-1) @ v
        x = x + a.transpose(0, 1).reshape(n, heads * d_kv) @ W[b + "0.SelfAttention.o.weight"].T
        h = rms(x, b + "1.layer_norm")
        if gated:
            h = act(h @ W[b + "1.DenseReluDense.wi_0.weight"].T) * (h @ W[b + "1.DenseReluDense.wi_1.weight"].T)
        else:
            h = act(h @ W[b + "1.DenseReluDense.wi.weight"].T)
        x = x + h @ W[b + "1.DenseReluDense.wo.weight"].T
        i += 1
    return rms(x, "encoder.final_layer_norm")


if __name__ == "__main__":
    weights_path, config_path, prefix, tokens_text, out_path = sys.argv[1:]
    config = json.load(open(config_path))
    weights = {k[len(prefix):]: v for k, v in load_safetensors(weights_path).items() if k.startswith(prefix)}
    write_floats(out_path, t5_encode(weights, config, torch.tensor([int(t) for t in tokens_text.split(",")])))
