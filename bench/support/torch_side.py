"""The PyTorch side of the benchmarks that set an engine beside the reference its tests check it with
(tests/<module>/torch_*.py): each reference script is timed in Debian's python3 by
tests/support/torch_reference.time_script, and the two outputs are compared so both did the same work."""
import os
import subprocess

PYTHON = "/usr/bin/python3"

_TIME = """
import sys
sys.path.insert(0, sys.argv[1])
import torch_reference
print(torch_reference.time_script(sys.argv[2], sys.argv[5:], int(sys.argv[3]), int(sys.argv[4])))
"""

_DIFFERENCE = """
import sys, numpy
a, b = numpy.fromfile(sys.argv[1], "<f4"), numpy.fromfile(sys.argv[2], "<f4")
print(float(abs(a - b).max() / abs(b).max()) if a.shape == b.shape else float("inf"))
"""


def torch_seconds(source, script, args, repeat, threads):
    """Best wall time in seconds of tests/<script> run `repeat` times on `threads` threads."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads))
    out = subprocess.run([PYTHON, "-c", _TIME, os.path.join(source, "tests", "support"),
                          os.path.join(source, "tests", script), str(repeat), str(threads)] + [str(a) for a in args],
                         check=True, capture_output=True, text=True, env=env).stdout
    return float(out.split()[-1])


def largest_difference(ours, theirs):
    """The largest difference of two raw float files, over the largest value of the second."""
    out = subprocess.run([PYTHON, "-c", _DIFFERENCE, ours, theirs], check=True, capture_output=True, text=True).stdout
    return float(out.strip())
