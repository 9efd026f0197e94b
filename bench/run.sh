#!/usr/bin/env bash
# Runs the throughput benchmark in rounds on one core and merges them into one JSON file for
# bench/report.sh, printing a line per round. The rounds are this script's rather than Google
# Benchmark's --benchmark_repetitions: within a round every contender for one count runs back to
# back, a fraction of a second apart, so that ratios taken within a round compare contenders that
# met the same state of a shared, noisy host; the library's repetitions run one benchmark's
# repetitions together, and its random interleaving spreads one count's contenders over the run.
# Each round runs the contenders for a count in an order of its own, drawn from the round's number,
# so that no contender holds one place (first at a count, or just after another) in every round.
# Usage: bench/run.sh [build-dir] [out.json]; ROUNDS (default 15), MIN_TIME (seconds per benchmark
# and round, default 0.02), CPU (default the last this shell may use), FILTER (a
# --benchmark_filter regex) and ORDER (a number added to each round's seed, for other orders than
# the default's; or listed, the fixed order of the list in every round) override.
# The output defaults to build-dir/bench.json, or to build-dir/bench-filtered.json when FILTER is
# set, so that a filtered run leaves the full run's results alone unless out.json names them.
# The default run (15 rounds, every count) took 2 min 56 s on an AMD EPYC (Zen 4, family 25 model
# 17) KVM guest.
set -euo pipefail
build=${1:-build/bench}
out=${2:-$build/bench${FILTER:+-filtered}.json}
rounds=${ROUNDS:-15}
order=${ORDER:-0}
if [[ $order != listed && ! $order =~ ^[0-9]{1,9}$ ]]; then
  echo "ORDER is a number below 10^9 or listed, not $order" >&2
  exit 2
fi
cpu=${CPU:-$(taskset -pc $$ | sed 's/.*[,: -]//')}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

start=$SECONDS
for ((round = 1; round <= rounds; ++round)); do
  seed=listed
  [[ $order == listed ]] || seed=$((10#$order + round))
  taskset -c "$cpu" "$build/bench/arraysum_bench" --benchmark_min_time="${MIN_TIME:-0.02}" \
    --contender_order="$seed" ${FILTER:+--benchmark_filter="$FILTER"} \
    --benchmark_out="$scratch/round-$round.json" --benchmark_out_format=json \
    >/dev/null 2>"$scratch/stderr" || { cat "$scratch/stderr" >&2; exit 1; }
  echo "round $round of $rounds done on CPU $cpu after $((SECONDS - start)) s" >&2
done
jq -s '{context: .[0].context,
  benchmarks: [to_entries[] | .key as $round | .value.benchmarks[] | . + {round: $round}]}' \
  $(printf "$scratch/round-%d.json " $(seq "$rounds")) >"$out"
echo "wrote $out" >&2
