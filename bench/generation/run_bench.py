#!/usr/bin/env python3
"""Local text generation against llama.cpp's own tools, on one synthetic model, in one run.

    python3 bench/generation/run_bench.py --build build [--rounds 3] [--threads 4]

Writes the model once (random weights, about 100M parameters, f16) into the build folder, then
for each round runs our engine (bench_generation: run_generation with its default settings,
512-token prompt, 128 generated tokens) and llama-bench (pp512; tg128 at depth 512, the depth our
generation starts at) with the same thread count, interleaved so that both see the same machine.
Speeds are the best of all rounds on each side. Time to first token and peak memory are set
beside llama-completion's for the same prompt. Prints the figures and the two ratios (ours / peer,
higher is better for us; the target is at least 0.95).
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

LLAMA_BIN = os.environ.get("QM_LLAMA_BIN", "/var/cache/quillmoor/llama-v0.4.0-nlc3.21.1/bin")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def peak_kib(time_v_stderr):
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", time_v_stderr)
    return int(m.group(1)) if m else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=4, help="llama.cpp's default context thread count")
    args = ap.parse_args()

    ours = os.path.join(args.build, "bench", "generation", "bench_generation")
    model = os.path.join(args.build, "bench-generation-100m.gguf")
    if not os.path.exists(model):
        print("model:", run([ours, "--make-model", model]).stdout.strip())

    prompt_file = os.path.join(tempfile.mkdtemp(prefix="qm-bench-gen-"), "prompt.txt")
    best = {"ours_pp": 0.0, "ours_tg": 0.0, "peer_pp": 0.0, "peer_tg": 0.0, "warm_pp": 0.0, "warm_tg": 0.0}
    ours_last = {}
    for r in range(args.rounds):
        out = run(["/usr/bin/time", "-v", ours, "--run", model, "--reps", "3", "--prompt-file", prompt_file])
        ours_last = json.loads(out.stdout.strip().splitlines()[-1])
        ours_last["peak_kib_time"] = peak_kib(out.stderr)
        best["ours_pp"] = max(best["ours_pp"], ours_last["pp_ts"])
        best["ours_tg"] = max(best["ours_tg"], ours_last["tg_ts"])
        # Diagnostic: the same run with freed memory kept for reuse, so a fresh context finds its pages
        # already mapped (llama-bench's warm context has the same advantage).
        warm = json.loads(run([ours, "--run", model, "--reps", "3"], env=dict(os.environ, QM_BENCH_KEEP_HEAP="1"))
                          .stdout.strip().splitlines()[-1])
        best["warm_pp"] = max(best["warm_pp"], warm["pp_ts"])
        best["warm_tg"] = max(best["warm_tg"], warm["tg_ts"])
        for spec, key in ((["-p", "512", "-n", "0"], "peer_pp"), (["-p", "0", "-n", "128", "-d", "512"], "peer_tg")):
            res = json.loads(run([os.path.join(LLAMA_BIN, "llama-bench"), "-m", model, "-t", str(args.threads), "-r", "3",
                                  "-o", "json"] + spec).stdout)
            best[key] = max(best[key], res[0]["avg_ts"])
        print(f"round {r + 1}: ours pp {ours_last['pp_ts']:.1f} tg {ours_last['tg_ts']:.1f} t/s; "
              f"best peer pp {best['peer_pp']:.1f} tg {best['peer_tg']:.1f} t/s", flush=True)

    # llama-completion on the same prompt for its time to first token and peak memory.
    comp = run(["/usr/bin/time", "-v", os.path.join(LLAMA_BIN, "llama-completion"), "-m", model, "-f", prompt_file,
                "-n", "128", "-t", str(args.threads), "-c", "4096", "-no-cnv", "--no-warmup", "-s", "1"],
               stdin=subprocess.DEVNULL)
    pe = re.search(r"prompt eval time =\s*([\d.]+) ms /\s*(\d+) tokens", comp.stderr)
    ev = re.search(r"\beval time =\s*([\d.]+) ms /\s*(\d+) runs", comp.stderr)
    peer_ttft = float(pe.group(1)) + (float(ev.group(1)) / max(int(ev.group(2)), 1) if ev else 0.0) if pe else float("nan")

    pp_ratio = best["ours_pp"] / best["peer_pp"]
    tg_ratio = best["ours_tg"] / best["peer_tg"]
    print(f"prompt processing (512 tokens): ours {best['ours_pp']:.1f} t/s, llama-bench {best['peer_pp']:.1f} t/s")
    print(f"generation (128 tokens at depth 512): ours {best['ours_tg']:.1f} t/s, llama-bench {best['peer_tg']:.1f} t/s")
    print(f"diagnostic, warm heap: ours pp {best['warm_pp']:.1f} t/s, tg {best['warm_tg']:.1f} t/s "
          f"(ratios {best['warm_pp'] / best['peer_pp']:.3f}, {best['warm_tg'] / best['peer_tg']:.3f})")
    print(f"time to first token: ours {ours_last['ttft_ms']:.0f} ms (model loaded, 512-token prompt), "
          f"llama-completion {peer_ttft:.0f} ms (prompt eval + one token)")
    print(f"peak memory: ours {ours_last['peak_kib_time'] / 1024:.0f} MiB, llama-completion {peak_kib(comp.stderr) / 1024:.0f} MiB")
    print(f"ratio prompt_processing {pp_ratio:.3f}")
    print(f"ratio generation        {tg_ratio:.3f}")
    return 0 if pp_ratio >= 0.95 and tg_ratio >= 0.95 else 1


if __name__ == "__main__":
    sys.exit(main())
