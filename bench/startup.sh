#!/usr/bin/env bash
# What a whole run of arraysum costs beside a static C program printing the same report:
# user-space instructions (valgrind's callgrind, under an empty environment: start-up reads the
# environment, so the count changes with it and repeats only for the same one) and wall time
# (hyperfine, both programs in one run, pinned to one core, with the spread of each). Usage:
# bench/startup.sh [build-dir], default build/bench; RUNS (default 3000) and CPU (default the last
# this shell may use) override.
set -euo pipefail
build=${1:-build/bench}
cpu=${CPU:-$(taskset -pc $$ | sed 's/.*[,: -]//')}

# Both are measured as installed copies, the way users run them: the file a linker has just
# written takes more page faults at every start than a copy of the same bytes (seen on Zen 4).
installed=$(mktemp -d)
trap 'rm -rf "$installed"' EXIT
install -m 755 "$build/arraysum" "$build/bench/startup_baseline" "$installed"
program=$installed/arraysum
baseline=$installed/startup_baseline

instructions() {
  env -i "$(command -v valgrind)" --tool=callgrind --callgrind-out-file=/dev/null "$1" \
    2>&1 >/dev/null | sed -n 's/.*Collected : //p'
}
ours=$(instructions "$program")
theirs=$(instructions "$baseline")
echo "instructions: arraysum $ours, C baseline $theirs, ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"

timings=$installed/timings.json
taskset -c "$cpu" hyperfine -N --warmup 200 --runs "${RUNS:-3000}" --export-json "$timings" \
  "$baseline" "$program" >/dev/null 2>&1
jq -r --arg cpu "$cpu" '.results as [$c, $a]
  | def us(x): x * 1e6 | round;
    "wall time on CPU \($cpu), \($a.times | length) runs each: arraysum median \(us($a.median)) µs (min \(us($a.min)), max \(us($a.max))), C baseline median \(us($c.median)) µs (min \(us($c.min)), max \(us($c.max))), ratio of medians \($a.median / $c.median * 100 | round / 100)"' "$timings"
