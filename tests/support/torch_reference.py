"""Shared pieces of the PyTorch reference scripts: safetensors reading and raw float files."""
import json
import struct

import numpy as np
import torch

# The reference networks are tiny: one thread, so many scripts at once do not fight over the cores.
torch.set_num_threads(1)

_DTYPES = {"F32": np.float32, "F16": np.float16, "F64": np.float64}


def load_safetensors(path):
    """Every tensor of a safetensors file, as 32-bit float torch tensors."""
    with open(path, "rb") as f:
        data = f.read()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8 : 8 + length])
    base = 8 + length
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        start, end = info["data_offsets"]
        if info["dtype"] == "BF16":
            raw = np.frombuffer(data[base + start : base + end], dtype=np.uint16).astype(np.uint32) << 16
            array = raw.view(np.float32)
        else:
            array = np.frombuffer(data[base + start : base + end], dtype=_DTYPES[info["dtype"]])
        out[name] = torch.from_numpy(array.astype(np.float32).reshape(info["shape"]))
    return out


def read_floats(path, shape):
    return torch.from_numpy(np.fromfile(path, dtype="<f4").reshape(shape).copy())


def write_floats(path, tensor):
    tensor.detach().to(torch.float32).contiguous().numpy().astype("<f4").tofile(path)


def time_script(script, args, repeat, threads):
    """Runs a reference script `repeat` times in this process on `threads` threads, after one run that
    reads its weights (kept for the later runs) and warms up, and gives the best wall time of a run in
    seconds: the PyTorch side of the benchmarks that set the engines beside these references."""
    import runpy
    import sys
    import time

    torch.set_num_threads(threads)
    module = sys.modules[__name__]
    original, cache = module.load_safetensors, {}

    def cached(path):
        if path not in cache:
            cache[path] = original(path)
        return cache[path]

    module.load_safetensors = cached
    saved_argv, best = sys.argv, float("inf")
    try:
        for run in range(repeat + 1):
            sys.argv = [script] + [str(a) for a in args]
            start = time.perf_counter()
            runpy.run_path(script, run_name="__main__")
            if run > 0:
                best = min(best, time.perf_counter() - start)
    finally:
        module.load_safetensors, sys.argv = original, saved_argv
    return best
