#!/usr/bin/env bash
# Checks that the library's code is the program's, which the suite tests: every function arraySum
# is made of in the library's object (main.cpp compiled with ARRAYSUM_LIBRARY: the resolver, the
# kernels and their clones, not what a sanitizer adds to register the object's globals) has the
# same instructions as the function of that name in the program's object. Jump targets are left
# out of the comparison, and so are no-ops: where a function starts against a cache line (which
# depends on what precedes it in the object) decides the padding that aligns its loops, and with it
# the targets' offsets.
# Usage: check_library_code.sh PROGRAM-OBJECT LIBRARY-OBJECT [OBJDUMP]. Exits 77, which ctest
# counts as a skip, where objdump is missing, except where CI is set.
set -euo pipefail
program=$1
library=$2
objdump=${3:-objdump}
if ! command -v "$objdump" >/dev/null; then
  echo "$objdump (binutils) is needed to compare the objects"
  [[ -n ${CI:-} ]] && exit 1
  exit 77
fi
# "function<TAB>instruction" for every instruction but no-ops, without addresses and jump targets.
listing() {
  "$objdump" -d -w --no-show-raw-insn "$1" | awk -F'\t' '
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
    /^ *[0-9a-f]+:\t/ { insn = $2; gsub(/[0-9a-f]+ <[^>]*>/, "", insn); sub(/ *#.*$/, "", insn)
      if (insn !~ /^((data16|cs) )*nop/) print fn "\t" insn }'
}
ours=$(listing "$library")
theirs=$(listing "$program")
functions=$(cut -f1 <<<"$ours" | grep -E '^(arraySum|_Z8arraySum|resolveArraySum)' | sort -u)
[[ -n $functions ]] || { echo "no code in $library"; exit 1; }
failures=0
for fn in $functions; do
  if ! diff -q <(awk -F'\t' -v fn="$fn" '$1 == fn' <<<"$ours") \
    <(awk -F'\t' -v fn="$fn" '$1 == fn' <<<"$theirs") >/dev/null; then
    echo "FAIL: $fn differs between $library and $program"
    failures=$((failures + 1))
  fi
done
((failures == 0)) || exit 1
echo "the $(wc -l <<<"$functions") functions of $library are the program's, instruction for instruction"
