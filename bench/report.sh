#!/usr/bin/env bash
# Turns bench/run.sh's JSON into the README's table (markdown, on stdout) and chart (SVG): for every
# count, each contender's median GB/s over rounds, arraySum's speed relative to the fastest hand
# kernel, and each per-ISA kernel's relative to the faster hand kernel of its own instruction set
# (above 1 is faster). Usage: bench/report.sh bench.json [chart.svg], default
# bench/throughput.svg.
set -euo pipefail
json=$1
chart=${2:-bench/throughput.svg}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# "contender count round nanoseconds", and the median time per contender and count.
jq -r '.benchmarks[] | select(.run_type == "iteration") | (.run_name | split("/")) as $name
  | "\($name[0]) \($name[1]) \(.round // 0) \(.real_time)"' "$json" >"$scratch/times"
sort -k1,1 -k2,2n -k4,4g "$scratch/times" |
  awk '{ key = $1 " " $2; times[key, ++count[key]] = $4; if (!(key in seen)) { seen[key] = 1; keys[++k] = key } }
    END { for (i = 1; i <= k; ++i) { c = count[keys[i]]
      median = c % 2 ? times[keys[i], (c + 1) / 2] : (times[keys[i], c / 2] + times[keys[i], c / 2 + 1]) / 2
      print keys[i], median } }' >"$scratch/medians"

# The host's speed drifts over seconds, so a ratio is taken within each round, where the contenders
# for one count ran a fraction of a second apart, and the median of those ratios is reported. The
# fastest hand kernel at a count is the one with the lowest median time.
awk '
  function human(n) { return n >= 1048576 && n % 1048576 == 0 ? n / 1048576 "Mi" : n >= 1024 && n % 1024 == 0 ? n / 1024 "Ki" : n }
  function gbps(name, n) { return 4 * n / ns[name, n] }
  function fastest(names, n,    list, i, best) {
    split(names, list, " "); best = ""
    for (i in list) if ((list[i], n) in ns && (best == "" || ns[list[i], n] < ns[best, n])) best = list[i]
    return best }
  function medianRatio(kernel, other, n,    r, c, k, values, i, j, t) {
    c = 0
    for (r = 0; r < rounds; ++r) if ((kernel, n, r) in t4 && (other, n, r) in t4) values[++c] = t4[other, n, r] / t4[kernel, n, r]
    for (i = 2; i <= c; ++i) { t = values[i]; for (j = i - 1; j >= 1 && values[j] > t; --j) values[j + 1] = values[j]; values[j + 1] = t }
    return c % 2 ? values[(c + 1) / 2] : (values[c / 2] + values[c / 2 + 1]) / 2 }
  function ratio(kernel, hands, n) {
    if (!((kernel, n) in ns)) return "-"
    return sprintf("%.2f", medianRatio(kernel, fastest(hands, n), n)) }
  FILENAME == ARGV[1] { ns[$1, $2] = $3; if (!($2 in seen)) { seen[$2] = 1; counts[++countTotal] = $2 }; next }
  { t4[$1, $2, $3] = $4; if ($3 + 1 > rounds) rounds = $3 + 1 }
  END {
    hands = "handSse2 handSse2Aligned handAvx2 handAvx2Aligned handAvx512 handAvx512Aligned"
    print "| ints | arraySum GB/s | fastest hand kernel | its GB/s | arraySum / it | arraySumSse2 / handSse2* | arraySumAvx2 / handAvx2* | arraySumAvx512 / handAvx512* | plainLoop GB/s | stdAccumulate GB/s | stdReduce GB/s |"
    print "| ---: | ---: | :--- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
    for (i = 1; i <= countTotal; ++i) {
      n = counts[i]
      # Below one AVX-512 vector a plain loop is a contender too.
      best = fastest(n < 16 ? hands " plainLoop" : hands, n)
      r = medianRatio("arraySum", best, n)
      if (n >= 16) { logSum += log(r); ++logCount; if (lowest == "" || r < lowest) { lowest = r; lowestAt = n } }
      else if (smallLowest == "" || r < smallLowest) { smallLowest = r; smallLowestAt = n }
      printf "| %s | %.1f | %s | %.1f | %.2f | %s | %s | %s | %.1f | %.1f | %.1f |\n", human(n), gbps("arraySum", n),
        best, gbps(best, n), r, ratio("arraySumSse2", "handSse2 handSse2Aligned", n),
        ratio("arraySumAvx2", "handAvx2 handAvx2Aligned", n), ratio("arraySumAvx512", "handAvx512 handAvx512Aligned", n),
        gbps("plainLoop", n), gbps("stdAccumulate", n), gbps("stdReduce", n)
    }
    if (logCount > 0) printf "\narraySum / fastest hand kernel, 16 ints and up: geometric mean %.3f, lowest %.2f (at %s ints).\n", exp(logSum / logCount), lowest, human(lowestAt)
    if (smallLowest != "") printf "Below 16 ints, against those and plainLoop: lowest %.2f (at %s ints).\n", smallLowest, human(smallLowestAt)
    # What the run-time choice costs: arraySum against the kernel it picks, called directly.
    kernel = ("arraySumAvx512", counts[1]) in ns ? "arraySumAvx512" : ("arraySumAvx2", counts[1]) in ns ? "arraySumAvx2" : "arraySumSse2"
    line = ""
    for (i = 1; i <= countTotal; ++i) if (counts[i] >= 4 && counts[i] < 1000)
      line = line sprintf(" %s: %.2f,", human(counts[i]), ns["arraySum", counts[i]] - ns[kernel, counts[i]])
    if (line != "") printf "arraySum minus %s called directly, median ns per call:%s\n", kernel, substr(line, 1, length(line) - 1)
  }' "$scratch/medians" "$scratch/times"

# gnuplot reads one block per contender, blocks separated by two blank lines.
grep -Ev '^arraySum(Sse2|Avx2|Avx512) ' "$scratch/medians" | sort -k1,1 -k2,2n |
  awk '$1 != last { if (NR > 1) printf "\n\n"; print "\"" $1 "\""; last = $1 } { print $2, 4 * $2 / $3 }' >"$scratch/blocks"
contenders=$(grep -c '^"' "$scratch/blocks")
gnuplot <<PLOT
set terminal svg size 900,520 dynamic background rgb "white"
set output "$chart"
set title "Throughput against count (medians over rounds)"
set xlabel "count (ints)"
set ylabel "GB/s of int32 read"
set logscale x 2
set logscale y 2
set format x "2^{%L}"
set grid
set key outside right top
# Blocks come in name order, so arraySum is the first: a thick black line, the others thin.
colours = "#000000 #1f77b4 #17becf #ff7f0e #d62728 #2ca02c #98df8a #7f7f7f #9467bd #8c564b #e377c2"
do for [i=1:words(colours)] { set linetype i linecolor rgb word(colours, i) pointtype 7 pointsize 0.5 }
plot for [i=0:$((contenders - 1))] "$scratch/blocks" index i using 1:2 with linespoints linetype (i + 1) linewidth (i == 0 ? 3 : 1.2) title columnheader(1)
PLOT
