#!/usr/bin/env bash
# Turns bench/run.sh's JSON into tables and, if asked, a chart (SVG): for every count, hot and
# cold, each contender's median GB/s over rounds, arraySum's speed relative to the fastest hand
# kernel and to the fastest library, and each per-ISA kernel's relative to the faster hand kernel
# of its own instruction set (above 1 is faster). Below each table: the summaries those ratios are
# judged by and what the call through arraySum costs beyond the kernel it is bound to; last, what
# arraySumKernel() costs beside arraySum on five ints. The tables come in padded columns to be
# read, or with --markdown as markdown, for doc/benchmarks.md. The chart is the hot mode's.
usage="usage: bench/report.sh [--markdown] BENCH.json [CHART.svg]
  --markdown  print the table as markdown, for doc/benchmarks.md, instead of in padded columns"
set -euo pipefail
markdown=0
if (($# > 0)) && [[ $1 == --markdown ]]; then
  markdown=1
  shift
fi
if (($# < 1 || $# > 2)) || [[ $1 == -* || ${2:-} == -* ]]; then
  echo "$usage" >&2
  exit 2
fi
json=$1
chart=${2:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# "mode contender count round nanoseconds", one line per benchmark run of a contender at a count:
# hot ones are named contender/count, the others contender/MODE/count (cold, spaced).
jq -r '.benchmarks[] | select(.run_type == "iteration" and (.run_name | startswith("query/") | not))
  | (.run_name | split("/")) as $name
  | if ($name | length) == 3 then "\($name[1]) \($name[0]) \($name[2])" else "hot \($name[0]) \($name[1])" end
    + " \(.round // 0) \(.real_time)"' "$json" >"$scratch/all-times"
bound=$(jq -r '.context.arraysum_kernel // "sse2"' "$json")
# The instruction sets, narrowest first, as the bench lists them from arraySum's kernels, and every
# contender: the hand kernels of each set are the contenders named after it.
isas=$(jq -r '.context.arraysum_isas // error("no arraysum_isas in its context: not bench/run.sh output")' "$json")
contenders=$(jq -r '[.benchmarks[].run_name | split("/")[0]] | unique | join(" ")' "$json")

# The table and its notes for one mode (hot or cold), from its "contender count round nanoseconds"
# in $scratch/times; the medians, for the chart, in $scratch/medians-MODE.
report() {

# The host's speed drifts over seconds, so every ratio and difference is taken within one round,
# where the contenders for one count ran a fraction of a second apart, and the median over rounds
# is reported. The fastest contender of a set at a count is the one with the lowest median time.
awk -v bound="${bound}Kernel" -v isaList="$isas" -v contenderList="$contenders" '
  function human(n) { return n >= 1048576 && n % 1048576 == 0 ? n / 1048576 "Mi" : n >= 1024 && n % 1024 == 0 ? n / 1024 "Ki" : n }
  function median(values, c,    i, j, t) {
    for (i = 2; i <= c; ++i) { t = values[i]; for (j = i - 1; j >= 1 && values[j] > t; --j) values[j + 1] = values[j]; values[j + 1] = t }
    return c % 2 ? values[(c + 1) / 2] : (values[c / 2] + values[c / 2 + 1]) / 2 }
  function medianTime(name, n,    r, c, values) {
    c = 0; for (r = 0; r < rounds; ++r) if ((name, n, r) in t) values[++c] = t[name, n, r]
    return median(values, c) }
  function gbps(name, n) { return (name, n) in ns ? sprintf("%.1f", 4 * n / ns[name, n]) : "-" }
  # The hand kernels of an instruction set, as the bench names them: "<set>Hand...", in every
  # variant either compiler built.
  function handsOf(set,    c, names) {
    names = ""; for (c = 1; c <= contenderCount; ++c) if (index(contenders[c], set "Hand") == 1) names = names " " contenders[c]
    return names }
  function fastest(names, n,    list, i, best) {
    split(names, list, " "); best = ""
    for (i in list) if ((list[i], n) in ns && (best == "" || ns[list[i], n] < ns[best, n])) best = list[i]
    return best }
  # Speed of a against b: the median over rounds of time(b) / time(a).
  function speedRatio(a, b, n,    r, c, values) {
    c = 0; for (r = 0; r < rounds; ++r) if ((a, n, r) in t && (b, n, r) in t) values[++c] = t[b, n, r] / t[a, n, r]
    return median(values, c) }
  function extraNs(a, b, n,    r, c, values) {
    c = 0; for (r = 0; r < rounds; ++r) if ((a, n, r) in t && (b, n, r) in t) values[++c] = t[a, n, r] - t[b, n, r]
    return median(values, c) }
  function note(key, r, n) { logs[key] += log(r); ++logCount[key]; if (!(key in low) || r < low[key]) { low[key] = r; lowAt[key] = n } }
  function summary(key, text) {
    if (logCount[key] > 0) printf "%s: geometric mean %.3f, lowest %.2f (at %s ints).\n", text, exp(logs[key] / logCount[key]), low[key], human(lowAt[key]) }
  { t[$1, $2, $3] = $4; if (!(($1, $2) in seenPair)) { seenPair[$1, $2] = 1; pairs[++pairCount] = $1 SUBSEP $2 }
    if (!($2 in seenCount)) { seenCount[$2] = 1; counts[++countTotal] = $2 }
    if ($3 + 1 > rounds) rounds = $3 + 1 }
  END {
    for (p = 1; p <= pairCount; ++p) { split(pairs[p], key, SUBSEP); ns[key[1], key[2]] = medianTime(key[1], key[2]) }
    contenderCount = split(contenderList, contenders, " ")
    isaCount = split(isaList, isa, " ")
    hands = ""; heading = ""
    for (i = 1; i <= isaCount; ++i) { hands = hands " " handsOf(isa[i]); heading = heading sprintf("\t%sKernel~/ %sHand*", isa[i], isa[i]) }
    libraries = "highway eigen stdReduce stdAccumulate"
    # The table, tab-separated: the header (a ~ where a padded header breaks its line), then how
    # each column aligns, then a row per count.
    print "ints\tarraySum~GB/s\tfastest~hand kernel\tits~GB/s\tarraySum~/ it" heading "\tfastest~library\tits~GB/s\tarraySum~/ it\tplainLoop~GB/s" > table
    align = "r\tr\tl\tr\tr"; for (i = 1; i <= isaCount; ++i) align = align "\tr"
    print align "\tl\tr\tr\tr" > table
    for (c = 1; c <= countTotal; ++c) {
      n = counts[c]
      # Below one AVX-512 vector a plain loop is a contender too.
      best = fastest(n < 16 ? hands " plainLoop" : hands, n)
      r = speedRatio("arraySum", best, n)
      note(n < 16 ? "small" : "dispatched", r, n)
      line = sprintf("%s\t%s\t%s\t%s\t%.2f", human(n), gbps("arraySum", n), best, gbps(best, n), r)
      for (i = 1; i <= isaCount; ++i) {
        kernel = isa[i] "Kernel"; own = fastest(handsOf(isa[i]), n)
        if ((kernel, n) in ns && own != "") { k = speedRatio(kernel, own, n); line = line sprintf("\t%.2f", k); if (n >= 16) note(kernel, k, n) }
        else line = line "\t-"
      }
      library = fastest(libraries, n)
      l = speedRatio("arraySum", library, n); note("library", l, n)
      printf "%s\t%s\t%s\t%.2f\t%s\n", line, library, gbps(library, n), l, gbps("plainLoop", n) > table
    }
    summary("dispatched", "arraySum / fastest hand kernel, 16 ints and up")
    summary("small", "Below 16 ints, against those and plainLoop")
    for (i = 1; i <= isaCount; ++i) summary(isa[i] "Kernel", isa[i] "Kernel / faster " isa[i] " hand kernel, 16 ints and up")
    summary("library", "arraySum / fastest library, at every count")
    # What the call through arraySum costs beyond calling the kernel it is bound to directly.
    line = ""
    for (c = 1; c <= countTotal; ++c) if (counts[c] < 1000 && (bound, counts[c]) in ns)
      line = line sprintf(" %s: %.2f,", human(counts[c]), extraNs("arraySum", bound, counts[c]))
    if (line != "") printf "arraySum minus %s called directly, median over rounds of the difference within each, ns per call:%s\n", bound, substr(line, 1, length(line) - 1)
    # From 1000 ints the call costs nothing to speak of, and arraySum runs the very code of the
    # kernel: a ratio away from 1 there is a bias of the bench or noise of the host.
    line = ""
    for (c = 1; c <= countTotal; ++c) if (counts[c] >= 1000 && (bound, counts[c]) in ns) {
      n = counts[c]; slower = 0; both = 0
      for (r = 0; r < rounds; ++r) if (("arraySum", n, r) in t && (bound, n, r) in t) { ++both; if (t["arraySum", n, r] > t[bound, n, r]) ++slower }
      line = line sprintf(" %s: %.3f (%d of %d),", human(n), speedRatio("arraySum", bound, n), slower, both)
    }
    if (line != "") printf "arraySum / %s called directly, median over rounds of the speed ratio within each (rounds in which arraySum was the slower):%s\n", bound, substr(line, 1, length(line) - 1)
    for (p = 1; p <= pairCount; ++p) { split(pairs[p], key, SUBSEP); print key[1], key[2], ns[key[1], key[2]] > "/dev/stderr" }
  }' table="$scratch/table" "$scratch/times" 2>"$scratch/medians-$1" >"$scratch/notes"

awk -F '\t' -v markdown=$markdown '
  function cell(text, width, align) { return align == "l" ? sprintf("%-*s", width, text) : sprintf("%*s", width, text) }
  { for (i = 1; i <= NF; ++i) field[NR, i] = $i; if (NF > columns) columns = NF }
  END {
    if (markdown) {
      for (row = 1; row <= NR; ++row) {
        line = "|"
        for (i = 1; i <= columns; ++i) {
          text = field[row, i]; gsub("~", " ", text)
          if (row == 2) text = text == "l" ? ":---" : "---:"
          line = line " " text " |"
        }
        print line
      }
      exit
    }
    for (i = 1; i <= columns; ++i) {
      align[i] = field[2, i]
      if (split(field[1, i], parts, "~") == 2) { top[i] = parts[1]; bottom[i] = parts[2] } else { top[i] = ""; bottom[i] = field[1, i] }
      width[i] = length(top[i]) > length(bottom[i]) ? length(top[i]) : length(bottom[i])
      for (row = 3; row <= NR; ++row) if (length(field[row, i]) > width[i]) width[i] = length(field[row, i])
      rule[i] = sprintf("%*s", width[i], ""); gsub(" ", "-", rule[i])
    }
    for (row = -1; row <= NR; ++row) {
      if (row == 2) continue
      line = ""
      for (i = 1; i <= columns; ++i) {
        text = row == -1 ? top[i] : row == 0 ? bottom[i] : row == 1 ? rule[i] : field[row, i]
        line = line (i > 1 ? "  " : "") cell(text, width[i], align[i])
      }
      sub(" +$", "", line)
      print line
    }
  }' "$scratch/table"
printf '\n'
cat "$scratch/notes"
}

# Each mode the run has, hot first: a heading, the table and its notes.
for mode in hot cold spaced; do
  awk -v mode=$mode '$1 == mode { print $2, $3, $4, $5 }' "$scratch/all-times" >"$scratch/times"
  [[ -s $scratch/times ]] || continue
  case $mode in
    hot) printf 'Hot: the same ints summed again and again, from the nearest cache they fit in\n\n' ;;
    cold) printf '\nCold: each call a fresh place of a 256 MiB buffer, walking forward\n\n' ;;
    spaced) printf '\nSpaced: cold, with a cache line skipped between one call'"'"'s ints and the next'"'"'s\n\n' ;;
  esac
  report $mode
done
# arraySumKernel() against arraySum on five ints: the median over rounds of each time, and of the
# ratio of the two within each round.
jq -r '[.benchmarks[] | select(.run_type == "iteration" and (.run_name | startswith("query/")))]
  | group_by(.round // 0) | map(map({(.run_name): .real_time}) | add)
  | map(select(.["query/arraySumKernel"] and .["query/arraySum5"])) | select(length > 0)
  | def median: sort | .[length / 2 | floor];
    "arraySumKernel(): \(map(.["query/arraySumKernel"]) | median * 100 | round / 100) ns a call, " +
    "arraySum on 5 ints: \(map(.["query/arraySum5"]) | median * 100 | round / 100) ns; " +
    "the first / the second, median over rounds: \(map(.["query/arraySumKernel"] / .["query/arraySum5"]) | median * 100 | round / 100)"' "$json"

[[ -n $chart ]] || exit 0
# gnuplot reads one block per contender, blocks separated by two blank lines.
grep -Ev '^[a-z0-9]+Kernel ' "$scratch/medians-hot" | sort -k1,1 -k2,2n |
  awk '$1 != last { if (NR > 1) printf "\n\n"; print "\"" $1 "\""; last = $1 } { print $2, 4 * $2 / $3 }' >"$scratch/blocks"
contenders=$(grep -c '^"' "$scratch/blocks")
gnuplot <<PLOT
set terminal svg size 900,520 dynamic background rgb "white"
set output "$chart"
set title "Throughput against count, hot (medians over rounds)"
set xlabel "count (ints)"
set ylabel "GB/s of int32 read"
set logscale x 2
set logscale y 2
set format x "2^{%L}"
set grid
set key outside right top
# Blocks come in name order, so arraySum is the first: a thick black line, the others thin.
colours = "#000000 #1f77b4 #17becf #ff7f0e #d62728 #2ca02c #98df8a #7f7f7f #9467bd #8c564b #e377c2 #bcbd22 #aec7e8"
do for [i=1:words(colours)] { set linetype i linecolor rgb word(colours, i) pointtype 7 pointsize 0.5 }
plot for [i=0:$((contenders - 1))] "$scratch/blocks" index i using 1:2 with linespoints linetype (i + 1) linewidth (i == 0 ? 3 : 1.2) title columnheader(1)
PLOT
