#!/usr/bin/env bash
# Runs the throughput benchmark in rounds on one core and merges them into one JSON file for
# bench/report.sh. Each round runs every contender for one count back to back, so that they meet the
# same state of a shared, noisy host; the report compares contenders within each round and takes
# medians across rounds. It prints a line per round. Usage: bench/run.sh [build-dir] [out.json]; ROUNDS (default 15), MIN_TIME (seconds per
# benchmark and round, default 0.02), CPU (default the last this shell may use) and FILTER (a
# --benchmark_filter regex) override.
set -euo pipefail
build=${1:-build/bench}
out=${2:-$build/bench.json}
rounds=${ROUNDS:-15}
cpu=${CPU:-$(taskset -pc $$ | sed 's/.*[,: -]//')}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

start=$SECONDS
for ((round = 1; round <= rounds; ++round)); do
  taskset -c "$cpu" "$build/bench/arraysum_bench" --benchmark_min_time="${MIN_TIME:-0.02}" \
    ${FILTER:+--benchmark_filter="$FILTER"} --benchmark_out="$scratch/round-$round.json" \
    --benchmark_out_format=json \
    >/dev/null 2>"$scratch/stderr" || { cat "$scratch/stderr" >&2; exit 1; }
  echo "round $round of $rounds done on CPU $cpu after $((SECONDS - start)) s" >&2
done
jq -s '{context: .[0].context,
  benchmarks: [to_entries[] | .key as $round | .value.benchmarks[] | . + {round: $round}]}' \
  $(printf "$scratch/round-%d.json " $(seq "$rounds")) >"$out"
echo "wrote $out" >&2
