#!/usr/bin/env bash
# Checks that the library's code is the program's, which the suite tests: every function arraySum
# is made of in the library's object (main.cpp compiled with ARRAYSUM_LIBRARY: the resolver, the
# kernels and their clones, not what a sanitizer adds to register the object's globals) has the
# same instructions as the function of that name in the program's object, jump targets included,
# as offsets into their function. No-ops are left out: where a function starts against a cache
# line (which depends on what precedes it in the object) may decide the padding that aligns its
# loops, which the 64-byte aligned kernels keep the same.
# Usage: check_library_code.sh PROGRAM-OBJECT LIBRARY-OBJECT [OBJDUMP [--plant-branch]]. With
# --plant-branch, the check runs on a copy of the library's object whose resolver's first short
# conditional jump lands one byte early, and must fail. Exits 77, which ctest counts as a skip,
# where objdump is missing, except where CI is set.
set -euo pipefail
program=$1
library=$2
objdump=${3:-objdump}
plant=${4:-}
if ! command -v "$objdump" >/dev/null; then
  echo "$objdump (binutils) is needed to compare the objects"
  [[ -n ${CI:-} ]] && exit 1
  exit 77
fi
if [[ $plant == --plant-branch ]]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  cp "$library" "$scratch/planted.o"
  library=$scratch/planted.o
  # The jump's address in .text, and .text's offset in the file; its displacement byte follows
  # the opcode (7x).
  # (awk reads to the end: stopping early would end objdump with SIGPIPE under pipefail)
  jump=$("$objdump" -d -w "$library" | awk '/<resolveArraySum>:$/ { inside = 1; next }
    inside && /^$/ { inside = 0 }
    inside && !found && $2 ~ /^7[0-9a-f]$/ { sub(/:$/, "", $1); print $1; found = 1 }')
  text=$(readelf -SW "$library" | awk '{ sub(/^ *\[ *[0-9]+\] /, "") } $1 == ".text" { print $4 }')
  [[ -n $jump && -n $text ]] || { echo "no short jump in resolveArraySum to plant a fault in"; exit 1; }
  at=$((0x$text + 0x$jump + 1))
  byte=$(od -An -tu1 -j "$at" -N1 "$library" | tr -d ' ')
  printf "\\$(printf '%03o' $(((byte - 1) & 255)))" | dd of="$library" bs=1 seek="$at" conv=notrunc status=none
fi
# "function<TAB>instruction" for every instruction but no-ops, without addresses, and with jump
# targets as offsets into their function, named arraySum under either of its names (objdump labels
# the one function by either).
listing() {
  "$objdump" -d -w --no-show-raw-insn "$1" | awk -F'\t' '
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
    /^ *[0-9a-f]+:\t/ { insn = $2; gsub(/[0-9a-f]+ </, "<", insn); gsub(/<_Z8arraySumPKii/, "<arraySum", insn); sub(/ *#.*$/, "", insn)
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
