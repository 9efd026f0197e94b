#!/usr/bin/env bash
# Checks properties of the built executable that no run can show. Usage: check_executable.sh EXE
#  - it carries its hardening: position-independent (ELF type DYN), relocations bound at start-up
#    (FLAGS_1 NOW) and then read-only (GNU_RELRO), a stack without execute permission, a stack
#    canary checked in main, and an endbr64 landing pad at main's entry;
#  - code that runs on every CPU (main, arraySum, its dispatcher and the SSE2 kernel) contains no
#    VEX or EVEX instruction, and only the AVX2 and AVX-512 kernels use ymm and zmm registers.
set -uo pipefail
exe=$1
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The instructions of one function, without addresses or bytes; empty when the symbol is missing.
disassemble() {
  objdump -d --no-show-raw-insn --disassemble="$1" "$exe" | awk '/^[[:space:]]+[0-9a-f]+:/ { $1 = ""; print }'
}

readelf -h "$exe" | grep -Eq '^ *Type: +DYN ' || fail "not position-independent (ELF type is not DYN)"
readelf -d "$exe" | grep -Eq '\(FLAGS_1\) +Flags:.* NOW' || fail "FLAGS_1 lacks NOW: relocations are bound lazily"
readelf -lW "$exe" | grep -q 'GNU_RELRO' || fail "no GNU_RELRO segment"
stack=$(readelf -lW "$exe" | grep 'GNU_STACK') || fail "no GNU_STACK segment, so the stack may be executable"
if grep -q 'RWE' <<<"$stack"; then fail "the stack is executable: $stack"; fi
main=$(disassemble main)
grep -q '__stack_chk_fail' <<<"$main" || fail "main does not check a stack canary"
[[ $(head -n 1 <<<"$main") == *endbr64* ]] || fail "main does not start with an endbr64 landing pad"

for symbol in main _Z8arraySumPKii _ZL15widestKernelSumPKim _Z12arraySumSse2PKim; do
  code=$(disassemble "$symbol")
  [[ -n $code ]] || { fail "$symbol is missing from $exe"; continue; }
  if vex=$(grep -E '^ *v[a-z0-9]+ |%[yz]mm|%k[0-7]' <<<"$code"); then
    fail "$symbol must run on baseline x86-64 but uses: $(head -n 1 <<<"$vex")"
  fi
done
grep -q '%ymm' <<<"$(disassemble _Z12arraySumAvx2PKim)" || fail "the AVX2 kernel uses no ymm register"
grep -q '%zmm' <<<"$(disassemble _Z14arraySumAvx512PKim)" || fail "the AVX-512 kernel uses no zmm register"

if ((failures > 0)); then
  exit 1
fi
echo "all checks passed on $exe"
