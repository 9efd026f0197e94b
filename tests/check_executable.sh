#!/usr/bin/env bash
# Checks what no run of the program can show. Usage: check_executable.sh EXE OBJECT LINKING TARGET
# [OBJDUMP READELF NM], where OBJECT is the compiled main.cpp that EXE was linked from, LINKING is
# static-pie or dynamic-pie, TARGET is x86_64, aarch64, vsx, vx, s390x, riscv64, i386, arm or other, and the tools
# are the target's binutils (by default the host's).
#  - EXE is linked as LINKING says: a static PIE has no program interpreter (PT_INTERP) and needs
#    no shared library; a dynamic one has an interpreter.
#  - EXE carries its hardening: position-independent (ELF type DYN), relocations bound at start-up
#    (FLAGS_1 NOW) and then read-only (GNU_RELRO), a stack without execute permission, and a stack
#    canary checked in main.
#  - EXE defines none of OBJECT's strong global data symbols: the program's code reads no global
#    data, and what OBJECT defines for the tests to read stays out of the program.
#  - On x86-64:
#    - OBJECT carries the IBT and SHSTK property that -fcf-protection=full gives, and main starts
#      with an endbr64 landing pad. EXE carries the property only where every object linked into
#      it does, which Debian 12's crti.o and crtn.o do not: then nothing enforces the landing
#      pads, and a note says so.
#    - arraySum is an ifunc, and the slot its kernel is written into (the target of its IRELATIVE
#      relocation) lies inside GNU_RELRO, so that no write after start-up can redirect it.
#    - What the object's code needs of the CPU, kernel by kernel, is KernelCodeInspection's
#      (kernel_requirements.py).
#  - On aarch64: OBJECT carries the BTI and PAC property that -mbranch-protection=standard gives
#    (and EXE too where every object linked into it does), main starts with a landing pad (paciasp
#    or bti), arraySum is an ifunc, the NEON kernel adds four int lanes at a time (add vN.4s) and
#    the SVE one SVE vectors, which no other function but the resolver touches.
#  - On s390x's baseline and on riscv64: arraySum is an ifunc, the wide kernel adds vectors (vaf;
#    vadd.vv), and no other function holds an instruction of the vector facility or of V.
#  - On a VSX target (ppc64le): arraySum adds four int lanes at a time (vadduwm); on i386 with
#    SSE2, so does it (paddd); on ARM with NEON, so does it (vadd.i32 of q registers).
# Exits 77, which ctest counts as a skip, where binutils are missing, except where CI is set.
set -uo pipefail
exe=$1
object=$2
linking=$3
target=$4
objdump=${5:-objdump}
readelf=${6:-readelf}
nm=${7:-nm}
failures=0

if ! command -v "$objdump" >/dev/null || ! command -v "$readelf" >/dev/null ||
  ! command -v "$nm" >/dev/null; then
  echo "$objdump, $readelf and $nm (binutils) are needed to inspect the executable"
  [[ -n ${CI:-} ]] && exit 1
  exit 77
fi

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Each tool's output is kept before it is searched: grep -q stopping early would otherwise end the
# writer with SIGPIPE and, under pipefail, fail a check that passed.
header=$("$readelf" -hW "$exe")
segments=$("$readelf" -lW "$exe")
dynamic=$("$readelf" -dW "$exe")
interpreter=$(grep -c 'INTERP' <<<"$segments")
needed=$(grep -c '(NEEDED)' <<<"$dynamic")
case $linking in
  static-pie) ((interpreter == 0 && needed == 0)) || fail "not a static PIE: it has a program interpreter or needs shared libraries" ;;
  dynamic-pie) ((interpreter > 0)) || fail "linked statically, not dynamically" ;;
  *) fail "LINKING is static-pie or dynamic-pie, not '$linking'" ;;
esac
grep -Eq '^ *Type: +DYN ' <<<"$header" || fail "not position-independent (ELF type is not DYN)"
grep -Eq '\(FLAGS_1\) +Flags:.* NOW' <<<"$dynamic" || fail "FLAGS_1 lacks NOW: relocations are bound lazily"
grep -q 'GNU_RELRO' <<<"$segments" || fail "no GNU_RELRO segment"
stack=$(grep 'GNU_STACK' <<<"$segments") || fail "no GNU_STACK segment, so the stack may be executable"
if grep -q 'RWE' <<<"$stack"; then fail "the stack is executable: $stack"; fi
main=$("$objdump" -d --no-show-raw-insn --disassemble=main "$exe" | awk '/^[[:space:]]+[0-9a-f]+:/')
grep -q '__stack_chk_fail' <<<"$main" || fail "main does not check a stack canary"
summary="$exe"
exe_symbols=$("$nm" --defined-only "$exe" | awk '{ print $3 }' | sort -u)
# Strong symbols only: a weak object is the compiler's own (the reference to the C++ personality
# routine that a ThreadSanitizer build's exception tables use, say).
test_data=$("$nm" --defined-only -g "$object" | awk '$2 ~ /^[BDGRS]$/ { print $3 }' | sort -u)
carried=$(comm -12 <(echo "$exe_symbols") <(echo "$test_data") | grep . | paste -sd ' ')
[[ -n $exe_symbols ]] || fail "$exe has no symbol table to look for the object's global data in"
[[ -z $carried ]] || fail "the program carries the object's global data: $carried"

# arraySum's code in OBJECT, under whichever of its two names objdump labels it with.
# The code of the functions whose names match $1 (by default arraySum, under either of its names).
# A function's code, through the local labels that RISC-V's objdump shows as symbols of their own.
arraySumCode() {
  "$objdump" -d --no-show-raw-insn "$object" |
    awk -v name="^[0-9a-f]+ <(${1:-arraySum|_Z8arraySumPKii})>:$" '
      /^[0-9a-f]+ <.*>:$/ { inside = $0 ~ name || (inside && /^[0-9a-f]+ <\.L/) } inside'
}

case $target in
x86_64)
  entry=$("$nm" "$exe" | awk '$2 == "i" && $3 == "arraySum" { sub(/^0+/, "", $1); print $1 }')
  if [[ -z $entry ]]; then
    fail "arraySum is not an ifunc"
  else
    slot=$("$readelf" -rW "$exe" | awk -v entry="$entry" '$3 == "R_X86_64_IRELATIVE" { sub(/^0+/, "", $4); if ($4 == entry) print $1 }')
    relro=$(awk '$1 == "GNU_RELRO" { print $3, $6 }' <<<"$segments")
    read -r start size <<<"$relro"
    if [[ -z $slot || -z $start ]] || ((0x$slot < start || 0x$slot >= start + size)); then
      fail "arraySum's kernel slot (${slot:-none}) is not inside GNU_RELRO"
    fi
  fi
  feature='x86 feature: IBT, SHSTK'
  "$readelf" -nW "$object" | grep -qF "$feature" || fail "$object lacks the IBT and SHSTK property"
  if ! "$readelf" -nW "$exe" | grep -qF "$feature"; then
    echo "note: $exe lacks the IBT and SHSTK property, as does an object linked into it"
  fi
  [[ $(head -n 1 <<<"$main") == *endbr64* ]] || fail "main does not start with an endbr64 landing pad"

  # The FP256 bound, which the tests read, is the object's global data that the check above
  # must find missing from the program.
  [[ -n $test_data ]] || fail "$object defines no global data, so nothing was looked for in $exe"
  summary+=" and $object"
  ;;
aarch64)
  feature='AArch64 feature: BTI, PAC'
  "$readelf" -nW "$object" | grep -qF "$feature" || fail "$object lacks the BTI and PAC property"
  if ! "$readelf" -nW "$exe" | grep -qF "$feature"; then
    echo "note: $exe lacks the BTI and PAC property, as does an object linked into it"
  fi
  [[ $(head -n 1 <<<"$main") =~ (paciasp|bti) ]] || fail "main does not start with a landing pad"
  grep -Eq '^[0-9a-f]+ i arraySum$' <<<"$("$nm" "$exe")" || fail "arraySum is not an ifunc"
  sum=$(arraySumCode arraySumNeon)
  grep -Eq 'add[[:space:]]+v[0-9]+\.4s' <<<"$sum" || fail "arraySumNeon adds no four-lane NEON vectors"
  sum=$(arraySumCode arraySumSve)
  grep -Eq 'add[[:space:]]+z[0-9]+\.s' <<<"$sum" || fail "arraySumSve adds no SVE vectors"
  for resolver in resolveArraySum resolveArraySumKernel arraySumSve; do
    [[ $(arraySumCode $resolver | sed -n 2p) == *bti*c* ]] || fail "$resolver does not start with bti c"
  done
  # Everything but the SVE kernel, and the resolver that reads the vector length once AT_HWCAP
  # says SVE is there, runs on CPUs without it.
  elsewhere=$("$objdump" -d --no-show-raw-insn "$object" |
    awk '/^[0-9a-f]+ <.*>:$/ { inside = $0 ~ /<(arraySumSve|resolveArraySum)>:$/ }
      !inside && /[[:space:]](z[0-9]+\.|p[0-9]+[./]|rdvl|cnt[bhwd]|inc[bhwd]|addvl|ptrue|while)/')
  [[ -z $elsewhere ]] || fail "SVE instructions outside arraySumSve: $(head -n 3 <<<"$elsewhere")"
  ;;
vsx)
  sum=$(arraySumCode)
  grep -Eq '[[:space:]]vadduwm[[:space:]]' <<<"$sum" || fail "arraySum adds no four-lane VSX vectors"
  ;;
vx)
  sum=$(arraySumCode)
  grep -Eq '[[:space:]]vaf[[:space:]]' <<<"$sum" || fail "arraySum adds no four-lane vector-facility vectors"
  ;;
s390x)
  grep -Eq '^[0-9a-f]+ i arraySum$' <<<"$("$nm" "$exe")" || fail "arraySum is not an ifunc"
  vx=$(arraySumCode arraySumVx)
  grep -Eq '[[:space:]]vaf[[:space:]]' <<<"$vx" || fail "arraySumVx adds no four-lane vector-facility vectors"
  # Everything else runs on CPUs without the facility, whose instructions are lcbb and those that
  # begin with v.
  elsewhere=$("$objdump" -d --no-show-raw-insn "$object" |
    awk '/^[0-9a-f]+ <.*>:$/ { inside = $0 ~ /<arraySumVx>:$/ } !inside && $2 ~ /^(v|lcbb$)/')
  [[ -z $elsewhere ]] || fail "vector-facility instructions outside arraySumVx: $(head -n 3 <<<"$elsewhere")"
  ;;
riscv64)
  grep -Eq '^[0-9a-f]+ i arraySum$' <<<"$("$nm" "$exe")" || fail "arraySum is not an ifunc"
  rvv=$(arraySumCode arraySumRvv)
  grep -Eq '[[:space:]]vadd\.vv[[:space:]]' <<<"$rvv" || fail "arraySumRvv adds no V vectors"
  # Everything else runs on CPUs without V, whose instructions all begin with v.
  elsewhere=$("$objdump" -d --no-show-raw-insn "$object" |
    awk '/^[0-9a-f]+ <[^.].*>:$/ { inside = $0 ~ /<arraySumRvv>:$/ } !inside && $2 ~ /^v/')
  [[ -z $elsewhere ]] || fail "V instructions outside arraySumRvv: $(head -n 3 <<<"$elsewhere")"
  ;;
i386)
  sum=$(arraySumCode)
  grep -Eq '[[:space:]]paddd[[:space:]]' <<<"$sum" || fail "arraySum adds no four-lane SSE2 vectors"
  ;;
arm)
  sum=$(arraySumCode)
  grep -Eq 'vadd\.i32[[:space:]]+q[0-9]+' <<<"$sum" || fail "arraySum adds no four-lane NEON vectors"
  ;;
other) ;;
*) fail "TARGET is x86_64, aarch64, vsx, vx, s390x, riscv64, i386, arm or other, not '$target'" ;;
esac

if ((failures > 0)); then
  exit 1
fi
echo "all checks passed on $summary"
