#!/usr/bin/env bash
# Turns the benchmark's JSON output into the README's throughput table (markdown, on stdout: GB/s
# of int32 read) and chart (SVG). Usage: bench/report.sh bench.json [chart.svg], default bench/throughput.svg.
set -euo pipefail
json=$1
chart=${2:-bench/throughput.svg}
data=$(mktemp)
trap 'rm -f "$data"' EXIT

# One "contender ints GB/s" line per benchmark, medians when the run had repetitions.
jq -r '[.benchmarks[] | select(.aggregate_name == "median")] as $medians
  | (if ($medians | length) > 0 then $medians else [.benchmarks[] | select(.run_type == "iteration")] end)[]
  | (.run_name | split("/")) as $name
  | "\($name[0]) \($name[1]) \(.bytes_per_second / 1e9)"' "$json" >"$data"

# Rows by size, columns in a fixed order: arraySum, the reference, then the alternatives.
sort -k2,2n "$data" | awk '
  function human(n) { return n >= 1048576 ? n / 1048576 "Mi" : n >= 1024 ? n / 1024 "Ki" : n }
  { if (!($2 in seenSize)) { seenSize[$2] = 1; sizes[++sizeCount] = $2 }
    gbps[$1, $2] = $3
    if ($1 ~ /^reference/) reference = $1 }
  END {
    split("arraySum " reference " plainLoop stdAccumulate stdReduce", order, " ")
    header = "| ints |"; rule = "| ---: |"
    for (c = 1; c <= 5; ++c) { header = header " " order[c] " |"; rule = rule " ---: |" }
    print header " arraySum / " reference " | arraySum / plainLoop |"
    print rule " ---: | ---: |"
    for (s = 1; s <= sizeCount; ++s) {
      row = "| " human(sizes[s]) " |"
      for (c = 1; c <= 5; ++c) row = row sprintf(" %.1f |", gbps[order[c], sizes[s]])
      print row sprintf(" %.2f | %.2f |", gbps["arraySum", sizes[s]] / gbps[reference, sizes[s]],
                        gbps["arraySum", sizes[s]] / gbps["plainLoop", sizes[s]])
    }
  }'

# gnuplot reads one block per contender, blocks separated by two blank lines.
blocks=$(mktemp)
trap 'rm -f "$data" "$blocks"' EXIT
awk '$1 != last { if (NR > 1) printf "\n\n"; print "\"" $1 "\""; last = $1 } { print $2 * 4, $3 }' \
  <(sort -k1,1 -k2,2n "$data") >"$blocks"
count=$(cut -d' ' -f1 "$data" | sort -u | wc -l)
gnuplot <<PLOT
set terminal svg size 800,480 dynamic background rgb "white"
set output "$chart"
set title "arraySum throughput against array size"
set xlabel "array size (bytes)"
set ylabel "GB/s of int32 read"
set logscale x 2
set format x "%.0b%B"
set grid
set key top right
plot for [i=0:$((count - 1))] "$blocks" index i using 1:2 with linespoints pointtype 7 pointsize 0.6 title columnheader(1)
PLOT
