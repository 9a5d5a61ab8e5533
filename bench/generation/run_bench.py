#!/usr/bin/env python3
"""Local text generation against llama.cpp's own tools, on one synthetic model, in one run.

    python3 bench/generation/run_bench.py --build build [--rounds 5] [--threads 4]

Writes the model once (random weights, about 100M parameters, f16) into the build folder, then
runs rounds in which the two sides take turns on the same machine with the same thread count:

- ours: bench_generation, i.e. run_generation with its default settings (a 512-token prompt and
  128 generated tokens; every generation makes and releases its own llama.cpp context);
- llama-completion: one generation of the same prompt and length per process, with its default
  warm-up, so it too decodes the prompt on a context made for that generation. This is the peer
  of the ratios: the same work measured the same way.
- llama-bench (pp512; tg128 at depth 512): llama.cpp's steady-state figures on a context it has
  already warmed up and reuses between repetitions, printed for reference.

Speeds are the best of all rounds on each side. Prints both ratios (ours / llama-completion,
higher is better for us; the target is at least 0.95), the reference ratios against llama-bench,
time to first token split into context creation and prompt-plus-first-token, peak memory, and a
diagnostic run of ours with freed memory kept mapped (what a warmed context saves).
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


def last_json(stdout):
    return json.loads(stdout.strip().splitlines()[-1])


def completion_figures(stderr):
    """Prompt and generation speeds (t/s) and prompt + first token (ms) from llama-completion's timings.

    Its "eval time" counts decoding alone; ours counts each token's sampling and streaming too, so
    the generation speed is taken over the whole generation phase (total time less prompt eval)."""
    pe = re.search(r"prompt eval time =\s*([\d.]+) ms /\s*(\d+) tokens", stderr)
    ev = re.search(r"\beval time =\s*([\d.]+) ms /\s*(\d+) runs", stderr)
    total = re.search(r"total time =\s*([\d.]+) ms", stderr)
    if not pe or not ev or not total:
        raise RuntimeError("llama-completion printed no timings:\n" + stderr[-2000:])
    pe_ms, pe_n = float(pe.group(1)), int(pe.group(2))
    ev_ms, ev_n = float(ev.group(1)), int(ev.group(2))
    gen_ms = max(float(total.group(1)) - pe_ms, ev_ms)
    return pe_n / pe_ms * 1000.0, ev_n / gen_ms * 1000.0, pe_ms + ev_ms / max(ev_n, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=4, help="llama.cpp's default context thread count")
    args = ap.parse_args()

    ours = os.path.join(args.build, "bench", "generation", "bench_generation")
    model = os.path.join(args.build, "bench-generation-100m.gguf")
    if not os.path.exists(model):
        print("model:", run([ours, "--make-model", model]).stdout.strip())

    prompt_file = os.path.join(tempfile.mkdtemp(prefix="qm-bench-gen-"), "prompt.txt")
    completion = [os.path.join(LLAMA_BIN, "llama-completion"), "-m", model, "-f", prompt_file, "-n", "128",
                  "-t", str(args.threads), "-c", "4096", "-no-cnv", "-s", "1", "--ignore-eos"]
    best = {k: 0.0 for k in ("ours_pp", "ours_tg", "comp_pp", "comp_tg", "bench_pp", "bench_tg", "warm_pp", "warm_tg")}
    ours_last, comp_first_ms, comp_peak = {}, [], 0
    for r in range(args.rounds):
        out = run(["/usr/bin/time", "-v", ours, "--run", model, "--reps", "3", "--prompt-file", prompt_file])
        ours_last = last_json(out.stdout)
        ours_last["peak_kib_time"] = peak_kib(out.stderr)
        best["ours_pp"] = max(best["ours_pp"], ours_last["pp_ts"])
        best["ours_tg"] = max(best["ours_tg"], ours_last["tg_ts"])
        for _ in range(3):
            comp = run(["/usr/bin/time", "-v"] + completion, stdin=subprocess.DEVNULL)
            pp, tg, first_ms = completion_figures(comp.stderr)
            best["comp_pp"] = max(best["comp_pp"], pp)
            best["comp_tg"] = max(best["comp_tg"], tg)
            comp_first_ms.append(first_ms)
            comp_peak = max(comp_peak, peak_kib(comp.stderr))
        # Diagnostic: the same run with freed memory kept for reuse, so a fresh context finds its pages
        # already mapped (the advantage llama-bench's reused context has).
        warm = last_json(run([ours, "--run", model, "--reps", "3"], env=dict(os.environ, QM_BENCH_KEEP_HEAP="1")).stdout)
        best["warm_pp"] = max(best["warm_pp"], warm["pp_ts"])
        best["warm_tg"] = max(best["warm_tg"], warm["tg_ts"])
        for spec, key in ((["-p", "512", "-n", "0"], "bench_pp"), (["-p", "0", "-n", "128", "-d", "512"], "bench_tg")):
            res = json.loads(run([os.path.join(LLAMA_BIN, "llama-bench"), "-m", model, "-t", str(args.threads), "-r", "3",
                                  "-o", "json"] + spec).stdout)
            best[key] = max(best[key], res[0]["avg_ts"])
        print(f"round {r + 1}: ours pp {ours_last['pp_ts']:.1f} tg {ours_last['tg_ts']:.1f} t/s; "
              f"best llama-completion pp {best['comp_pp']:.1f} tg {best['comp_tg']:.1f} t/s", flush=True)

    pp_ratio = best["ours_pp"] / best["comp_pp"]
    tg_ratio = best["ours_tg"] / best["comp_tg"]
    print(f"prompt processing (512 tokens, context made for the generation): ours {best['ours_pp']:.1f} t/s, "
          f"llama-completion {best['comp_pp']:.1f} t/s")
    print(f"generation (128 tokens after the prompt, sampled): ours {best['ours_tg']:.1f} t/s, "
          f"llama-completion {best['comp_tg']:.1f} t/s")
    print(f"reference, llama-bench on its reused warm context: pp512 {best['bench_pp']:.1f} t/s, "
          f"tg128@d512 {best['bench_tg']:.1f} t/s (ours / llama-bench: {best['ours_pp'] / best['bench_pp']:.3f}, "
          f"{best['ours_tg'] / best['bench_tg']:.3f})")
    print(f"diagnostic, ours with freed memory kept mapped: pp {best['warm_pp']:.1f} t/s, tg {best['warm_tg']:.1f} t/s "
          f"(ours / llama-bench: {best['warm_pp'] / best['bench_pp']:.3f}, {best['warm_tg'] / best['bench_tg']:.3f})")
    print(f"time to first token: ours {ours_last['ttft_ms']:.0f} ms from the request "
          f"(context creation {ours_last['context_ms']:.0f} ms, prompt + first token {ours_last['prompt_first_ms']:.0f} ms); "
          f"llama-completion prompt + first token {sum(comp_first_ms) / len(comp_first_ms):.0f} ms")
    print(f"peak memory: ours {ours_last['peak_kib_time'] / 1024:.0f} MiB, llama-completion {comp_peak / 1024:.0f} MiB")
    print(f"ratio prompt_processing {pp_ratio:.3f}")
    print(f"ratio generation        {tg_ratio:.3f}")
    return 0 if pp_ratio >= 0.95 and tg_ratio >= 0.95 else 1


if __name__ == "__main__":
    sys.exit(main())
