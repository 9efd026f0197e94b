#!/usr/bin/env bash
# Uses the installed library as a caller would, from outside the source tree. Usage:
# tests/check_consumers.sh PREFIX, where PREFIX holds what cmake --install or the unpacked
# libarraysum1 and libarraysum-dev packages put there (/usr once they are installed).
#  - The shared library is libarraysum.so.1 by its SONAME, needs libc alone, and exports exactly
#    arraySum's C++ and C names.
#  - tests/consumer, a CMake project, finds it with find_package and builds a C and a C++
#    consumer, once with the shared library and once with the static one.
#  - The same two sources are built with pkg-config's flags, shared and static.
#  - Python's ctypes calls arraySum by its plain name.
# Every consumer checks the totals of tests/consumer/totals.txt. A statically linked one must need
# no libarraysum, and the C ones no libstdc++.
set -euo pipefail
prefix=$(cd "$1" && pwd)
consumer=$(cd "$(dirname "$0")/consumer" && pwd)
totals=$consumer/totals.txt
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

library=$(find "$prefix" -name libarraysum.so.1 | head -n 1)
[[ -n $library ]] || { echo "no libarraysum.so.1 under $prefix"; exit 1; }
libdir=$(dirname "$library")
dynamic=$(readelf -dW "$library")
grep -q 'Library soname: \[libarraysum.so.1\]' <<<"$dynamic" || fail "$library has no SONAME libarraysum.so.1"
needed=$(awk '/\(NEEDED\)/ { print $NF }' <<<"$dynamic" | tr '\n' ' ')
[[ $needed == "[libc.so.6] " ]] || fail "$library needs $needed, not libc alone"
exported=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort | tr '\n' ' ')
[[ $exported == "_Z8arraySumPKii arraySum arraySumKernel " ]] || fail "$library exports $exported"

# run NAME PROGRAM LINKING: runs a consumer and checks how it was linked (shared or static).
run() {
  local name=$1 program=$2 linking=$3 needs
  needs=$(readelf -dW "$program" | awk '/\(NEEDED\)/ { print $NF }' | tr '\n' ' ')
  if [[ $linking == shared && $needs != *libarraysum.so.1* ]]; then
    fail "$name needs no libarraysum.so.1: $needs"
  elif [[ $linking == static && $needs == *libarraysum* ]]; then
    fail "$name, linked statically, needs $needs"
  fi
  if [[ $program == *_c && $needs == *libstdc++* ]]; then
    fail "$name, a C program, needs libstdc++"
  fi
  local out
  if out=$(LD_LIBRARY_PATH=$libdir "$program" "$totals" 2>&1); then
    echo "$name: $out"
  else
    fail "$name: $out"
  fi
}

for linking in shared static; do
  static=$([[ $linking == static ]] && echo ON || echo OFF)
  build=$scratch/cmake-$linking
  if ! cmake -S "$consumer" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" -DARRAYSUM_USE_STATIC_LIBS=$static \
    >"$scratch/log" 2>&1 || ! cmake --build "$build" >>"$scratch/log" 2>&1; then
    fail "find_package, $linking: $(tail -n 20 "$scratch/log")"
    continue
  fi
  run "find_package, $linking, C" "$build/consumer_c" $linking
  run "find_package, $linking, C++" "$build/consumer_cpp" $linking
done

export PKG_CONFIG_PATH=$libdir/pkgconfig
cflags=$(pkg-config --cflags arraysum)
read -ra cflags <<<"$cflags"
read -ra libs <<<"$(pkg-config --libs arraysum)"
read -ra static_libs <<<"$(pkg-config --libs --static arraysum)"
for language in c cpp; do
  compiler=$([[ $language == c ]] && echo gcc || echo g++)
  program=$scratch/pkg-config-shared_$language
  "$compiler" -O2 -o "$program" "$consumer/consumer.$language" "${cflags[@]}" "${libs[@]}"
  run "pkg-config, shared, $compiler" "$program" shared
  program=$scratch/pkg-config-static_$language
  "$compiler" -O2 -o "$program" "$consumer/consumer.$language" "${cflags[@]}" -Wl,-Bstatic \
    "${static_libs[@]}" -Wl,-Bdynamic
  run "pkg-config, static, $compiler" "$program" static
done

if out=$(python3 "$consumer/ctypes_consumer.py" "$library" "$totals" 2>&1); then
  echo "ctypes: $out"
else
  fail "ctypes: $out"
fi

if ((failures > 0)); then
  exit 1
fi
echo "every consumer of the library under $prefix got every total right"
