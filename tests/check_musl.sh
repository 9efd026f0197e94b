#!/usr/bin/env bash
# The library against musl, a C library that binds no ifunc: main.cpp's library part compiled with
# musl's headers through musl-gcc's specs (Debian's musl-tools), for the default target, x86-64-v3
# and x86-64-v4, where CMake must say which kernel arraySum is fixed to and the library must make
# arraySum that kernel. Each build's libarraysum.a
# and libarraysum.so.1 are linked by musl-gcc into C callers, statically and dynamically, which
# check the totals of tests/consumer/totals.txt and every count up to 300 against guard pages.
# Usage: tests/check_musl.sh [SOURCE-DIR]
set -euo pipefail
source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
consumer=$source_dir/tests/consumer
source "$(dirname "$0")/checks.sh"
# The specs file that musl-gcc, a one-line wrapper, hands to gcc.
specs=$(sed -n 's/.*-specs "\([^"]*\)".*/\1/p' "$(command -v musl-gcc)")
[[ -f $specs ]] || { echo "musl-gcc names no specs file"; exit 1; }

# Rows: the target flags, the kernel that arraySum must be fixed to, and its symbol. The AVX-512
# build runs only on a CPU with AVX-512.
cpu_flags=" $(grep -m1 '^flags' /proc/cpuinfo) "
for row in "- sse2 arraySumSse2" "-march=x86-64-v3 avx2 arraySumAvx2" \
  "-march=x86-64-v4 avx512 arraySumAvx512"; do
  read -r march kernel symbol <<<"$row"
  [[ $march == - ]] && march=""
  build=$scratch/build$march
  # musl has no libstdc++ here, so CMake's checks compile without linking a C++ program.
  if ! cmake -S "$source_dir" -B "$build" -G Ninja -DARRAYSUM_WERROR=ON \
    "-DCMAKE_CXX_FLAGS=-specs $specs $march" -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
    >"$scratch/log" 2>&1 ||
    ! cmake --build "$build" --target arraysum_static arraysum_shared >>"$scratch/log" 2>&1; then
    fail "musl ${march:-baseline}: the library does not build: $(tail -n 20 "$scratch/log")"
    continue
  fi
  grep -q "arraySum is the $kernel kernel, fixed when compiling" "$scratch/log" ||
    fail "musl ${march:-baseline}: CMake does not say arraySum is the $kernel kernel"
  if readelf -rW "$build/libarraysum.so.1" | grep -q IRELATIVE; then
    fail "musl ${march:-baseline}: libarraysum.so.1 needs an IRELATIVE relocation"
  fi
  symbols=$(nm "$build/libarraysum.a" |
    awk -v s="$symbol" '$3 == "arraySum" || $3 == "_Z8arraySumPKii" || $3 == s { print $1, $3 }')
  [[ $(cut -d' ' -f2 <<<"$symbols" | sort -u | wc -l) == 3 && $(cut -d' ' -f1 <<<"$symbols" | sort -u | wc -l) == 1 ]] ||
    fail "musl ${march:-baseline}: arraySum and its 1.0 C++ name are not both $symbol: $symbols"
  if [[ $kernel == avx512 && $cpu_flags != *" avx512vl "* ]]; then
    echo "musl ${march:-baseline}: built, not run: this CPU has no AVX-512"
    continue
  fi
  for linking in static dynamic; do
    for caller in consumer guard_pages; do
      name="musl ${march:-baseline}, $caller linked $linking"
      program=$scratch/$caller-$linking
      if [[ $linking == static ]]; then
        musl-gcc -static -O2 -I"$source_dir/include" -o "$program" "$consumer/$caller.c" \
          "$build/libarraysum.a" 2>"$scratch/log" || { fail "$name: $(cat "$scratch/log")"; continue; }
      else
        musl-gcc -O2 -I"$source_dir/include" -o "$program" "$consumer/$caller.c" -L"$build" \
          -larraysum -Wl,-rpath,"$build" 2>"$scratch/log" || { fail "$name: $(cat "$scratch/log")"; continue; }
      fi
      if out=$("$program" "$consumer/totals.txt" 2>&1); then
        echo "$name: $out"
      else
        fail "$name: ${out:-killed by a signal}"
      fi
    done
    out=$("$program" 2>&1) || true
    [[ $out == *"(kernel $kernel)"* ]] || fail "musl ${march:-baseline}, $linking: arraySumKernel is not $kernel: $out"
  done
done

finish "every musl caller got every total right"
