#!/usr/bin/env bash
# What a whole run of arraysum costs beside a static C program printing the same report:
# user-space instructions (valgrind's callgrind: exact and repeatable) and wall time (hyperfine,
# both measured in one run). Usage: bench/startup.sh [build-dir], default build/bench.
set -euo pipefail
build=${1:-build/bench}

# Both are measured as installed copies, the way users run them: the file a linker has just
# written was seen here to take more page faults at every start than a copy of the same bytes.
installed=$(mktemp -d)
trap 'rm -rf "$installed"' EXIT
install -m 755 "$build/arraysum" "$build/bench/startup_baseline" "$installed"
program=$installed/arraysum
baseline=$installed/startup_baseline

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" 2>&1 >/dev/null |
    sed -n 's/.*Collected : //p'
}
ours=$(instructions "$program")
theirs=$(instructions "$baseline")
echo "instructions: arraysum $ours, C baseline $theirs, ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"

timings=$installed/timings.json
hyperfine -N --warmup 200 --runs "${RUNS:-3000}" --export-json "$timings" "$baseline" "$program" >/dev/null 2>&1
for statistic in median mean; do
  jq -r --arg s "$statistic" '.results
    | "wall time (\($s)): arraysum \(.[1][$s] * 1e6 | round) µs, C baseline \(.[0][$s] * 1e6 | round) µs, ratio \(.[1][$s] / .[0][$s] * 100 | round / 100)"' "$timings"
done
