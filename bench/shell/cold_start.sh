#!/usr/bin/env bash
# Cold start: the time from exec to "close_splashscreen" handled, for the application's own start,
# against a bare WebKitGTK window that loads one static page and posts once (the floor), measured
# in the same run on the same virtual display. Prints "ratio cold_start <app / floor>" and fails
# when it exceeds the goal (1.3).
#   bench/shell/cold_start.sh <build folder> [runs]
set -euo pipefail
build=${1:?build folder}
runs=${2:-15}
goal=1.3
app=$build/bench/shell/bench_cold_host
floor=$build/bench/shell/bench_webkit_floor
for exe in "$app" "$floor"; do [ -x "$exe" ] || { echo "missing $exe (build target bench_shell)" >&2; exit 2; }; done

if [ -z "${QM_COLD_START_INNER:-}" ]; then
  # One virtual display and one session bus for every run of both programs.
  export QM_COLD_START_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24 -noreset" "$0" "$@"
fi

home=$(mktemp -d /tmp/qm-cold-start-XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home"/{config,data,cache,runtime}
chmod 700 "$home/runtime"
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
  XDG_RUNTIME_DIR=$home/runtime NO_AT_BRIDGE=1

hyperfine --style basic --warmup 2 --runs "$runs" --export-json "$home/times.json" \
  --command-name floor "$floor" --command-name app "$app" >&2

python3 - "$home/times.json" "$goal" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
goal = float(sys.argv[2])
app, floor = results["app"]["mean"], results["floor"]["mean"]
ratio = app / floor
print(f"cold start: app {app * 1000:.0f} ms, floor {floor * 1000:.0f} ms")
print(f"ratio cold_start {ratio:.2f}  (app / floor, goal at most {goal})")
sys.exit(0 if ratio <= goal else 1)
PY
