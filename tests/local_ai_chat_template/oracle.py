#!/usr/bin/env python3
"""Renders chat templates with Python's jinja2, the reference our engine is compared against.

Reads one JSON document on standard input:
  {"bos": str, "eos": str,
   "templates": [{"name": str, "source": str}],
   "conversations": [{"name": str, "messages": [{"role": str, "content": str}]}],
   "repeat": int (optional; benchmark mode)}
and writes one JSON object per template and conversation on standard output:
  {"template", "conversation", "ok": true, "output"} or
  {"template", "conversation", "ok": false, "raised": bool, "error"}.

The environment matches the one the application renders in: jinja2's defaults (no autoescape,
no trim_blocks or lstrip_blocks, trailing newline dropped) with break/continue, the context
variables messages, add_generation_prompt, bos_token, eos_token and enable_thinking, and the
functions raise_exception and strftime_now (which always answers "2026-01-01").

In benchmark mode ("repeat" given) each template is rendered that many times with the first
conversation, and the output is one JSON object per template: "seconds", the mean time of one
rendering with a fresh environment and compilation (what the application does per request),
"render_seconds", the mean time of rendering an already compiled template, and "output".
"""
import json
import sys
import time

import jinja2


class TemplateRaised(Exception):
    pass


def raise_exception(message):
    raise TemplateRaised(message)


def strftime_now(_format):
    return "2026-01-01"


def make_environment():
    env = jinja2.Environment(extensions=["jinja2.ext.loopcontrols"])
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    return env


def context(case, conversation):
    return {
        "messages": [{"role": m["role"], "content": m["content"]} for m in conversation["messages"]],
        "add_generation_prompt": True,
        "bos_token": case["bos"],
        "eos_token": case["eos"],
        "enable_thinking": False,
    }


def render_once(source, ctx):
    # A fresh environment per rendering, as the application makes one.
    return make_environment().from_string(source).render(**ctx)


def main():
    case = json.load(sys.stdin)
    repeat = case.get("repeat")
    out = sys.stdout
    for template in case["templates"]:
        if repeat:
            ctx = context(case, case["conversations"][0])
            output = render_once(template["source"], ctx)
            start = time.perf_counter()
            for _ in range(repeat):
                render_once(template["source"], ctx)
            seconds = (time.perf_counter() - start) / repeat
            compiled = make_environment().from_string(template["source"])
            start = time.perf_counter()
            for _ in range(repeat):
                compiled.render(**ctx)
            render_seconds = (time.perf_counter() - start) / repeat
            out.write(json.dumps({"template": template["name"], "seconds": seconds,
                                  "render_seconds": render_seconds, "output": output},
                                 ensure_ascii=False) + "\n")
            continue
        try:
            compiled = make_environment().from_string(template["source"])
        except Exception as e:
            compiled, compile_error = None, "%s: %s" % (type(e).__name__, e)
        for conversation in case["conversations"]:
            result = {"template": template["name"], "conversation": conversation["name"]}
            try:
                if compiled is None:
                    raise RuntimeError(compile_error)
                result["output"] = compiled.render(**context(case, conversation))
                result["ok"] = True
            except TemplateRaised as e:
                result.update(ok=False, raised=True, error=str(e))
            except Exception as e:  # jinja2's own failures: syntax, undefined, type errors
                result.update(ok=False, raised=False, error="%s: %s" % (type(e).__name__, e))
            out.write(json.dumps(result, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
