#include "python_job/scripts.h"

namespace qm::python_job {

// The helpers every runner shares: the two required arguments, phase and step lines, the marker line
// of a failure with the reason words, the exit codes, and an output file that appears whole or not
// at all (written to a ".part" sibling, then renamed).
const std::string_view kJobModuleScript = R"PY(import argparse
import os
import sys
import traceback


class JobError(Exception):
    """A failure with its reason words, e.g. JobError("bad-input", "mesh.bin is too short")."""

    def __init__(self, reason, detail=""):
        super().__init__((reason + " " + detail).strip())


def parse_args(extra=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--job", required=True)
    parser.add_argument("--model", required=True)
    if extra is not None:
        extra(parser)
    return parser.parse_args()


def phase(index, total, name):
    print("[%d/%d] %s" % (index, total, name), flush=True)


def step(index, total):
    print("step %d/%d" % (index, total), flush=True)


def reason_of(exc):
    if isinstance(exc, ModuleNotFoundError):
        return "missing-package " + (exc.name or "").split(".")[0]
    text = str(exc)
    if "out of memory" in text.lower():
        return "out-of-memory"
    if isinstance(exc, ImportError):
        return "broken-package " + (getattr(exc, "name", None) or "") + " " + text
    return text or type(exc).__name__


def fail(reason):
    sys.stderr.write("QUILLMOOR_ERROR " + " ".join(str(reason).split()) + "\n")
    sys.stderr.flush()


def input_path(args, name):
    return os.path.join(args.job, name)


def model_path(args, *parts):
    path = os.path.join(args.model, *parts)
    if not os.path.exists(path):
        raise JobError("not-downloaded", "/".join(parts))
    return path


def write_output(args, name, data):
    final = os.path.join(args.job, name)
    part = final + ".part"
    with open(part, "wb") as out:
        out.write(data)
    os.replace(part, final)


def run(main):
    try:
        main()
    except KeyboardInterrupt:
        fail("cancelled")
        sys.exit(130)
    except SystemExit:
        raise
    except BaseException as exc:
        traceback.print_exc()
        fail(reason_of(exc))
        sys.exit(1)
    sys.exit(0)
)PY";

// The background cut-out shared by the picture runners.
const std::string_view kCutoutModuleScript = R"PY(from quillmoor_job import JobError


def cut_out(image, model_dir, words=None):
    raise JobError("bad-model", "this build carries no cut-out model")
)PY";

namespace {

// The models of this build are not published yet, so no runner can get past the model check before
// it starts; each runner script checks its arguments and reports that plainly if run by hand.
constexpr std::string_view kRunnerScript = R"PY(import quillmoor_job as job


def main():
    args = job.parse_args()
    job.phase(1, 1, "load")
    raise job.JobError("bad-model", "this build carries no runner for this model")


job.run(main)
)PY";

}  // namespace

std::string_view runner_script(std::string_view) { return kRunnerScript; }

}  // namespace qm::python_job
