#!/usr/bin/env bash
# Uses the installed library as a caller would, from outside the source tree. Usage:
# tests/check_consumers.sh PREFIX [BUILT-FOR], where PREFIX holds what cmake --install or the
# unpacked libarraysum1 and libarraysum-dev packages put there (/usr once they are installed), and
# BUILT-FOR is the prefix they were installed for, where they were unpacked elsewhere.
#  - The shared library is libarraysum.so.1 by its SONAME, needs libc alone, and exports exactly
#    arraySum, arraySumKernel and arraySum's 1.0 C++ name.
#  - tests/consumer, a CMake project, finds it with find_package and builds a C and a C++
#    consumer, once with the shared library and once with the static one, and a shared object
#    with hidden visibility, which must export its own function alone.
#  - The same two sources are built with pkg-config's flags, shared and static, the .pc file
#    taken as it is: for /usr that is -larraysum alone. Only a tree unpacked elsewhere than it was
#    installed for is read with the prefix set to where it is.
#  - A C++ caller built against 1.0 calls arraySum by its C++ name, and Python's ctypes by its
#    plain one.
# Every consumer checks the totals of tests/consumer/totals.txt and that arraySumKernel names a
# kernel. Linked with the shared library, the C and the C++ consumer both call arraySum by its C
# name; a statically linked one must need no libarraysum, and the C ones no libstdc++. On x86-64,
# where the header asks GCC to, a program that gcc or g++ compiled and linked with the shared
# library (every one but the 1.0 caller, which declares arraySum itself, and those of find_package
# where CMake's compiler is another) calls arraySum through its GOT slot, bound at start-up, with
# no PLT stub between the call and the kernel.
set -euo pipefail
prefix=$(cd "$1" && pwd)
built_for=${2:-$prefix}
consumer=$(cd "$(dirname "$0")/consumer" && pwd)
totals=$consumer/totals.txt
source "$(dirname "$0")/checks.sh"

library=$(find "$prefix" -name libarraysum.so.1 | head -n 1)
[[ -n $library ]] || { echo "no libarraysum.so.1 under $prefix"; exit 1; }
libdir=$(dirname "$library")
dynamic=$(readelf -dW "$library")
grep -q 'Library soname: \[libarraysum.so.1\]' <<<"$dynamic" || fail "$library has no SONAME libarraysum.so.1"
needed=$(awk '/\(NEEDED\)/ { print $NF }' <<<"$dynamic" | tr '\n' ' ')
[[ $needed == "[libc.so.6] " ]] || fail "$library needs $needed, not libc alone"
exported=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort | tr '\n' ' ')
[[ $exported == "_Z8arraySumPKii arraySum arraySumKernel " ]] || fail "$library exports $exported"

# run NAME PROGRAM LINKING [gcc]: runs a consumer and checks how it was linked (shared or
# static), and, given gcc, how it calls arraySum.
run() {
  local name=$1 program=$2 linking=$3 compiler=${4:-} needs
  needs=$(readelf -dW "$program" | awk '/\(NEEDED\)/ { print $NF }' | tr '\n' ' ')
  if [[ $linking == shared && $needs != *libarraysum.so.1* ]]; then
    fail "$name needs no libarraysum.so.1: $needs"
  elif [[ $linking == shared ]]; then
    local imports expected="arraySum arraySumKernel "
    [[ $program == *_1_0 ]] && expected="_Z8arraySumPKii "
    imports=$(nm -D --undefined-only "$program" | awk '$NF ~ /arraySum/ { print $NF }' | sort | tr '\n' ' ')
    [[ $imports == "$expected" ]] || fail "$name calls $imports, not $expected"
    if [[ $compiler == gcc && $(uname -m) == x86_64 ]]; then
      local slots
      slots=$(readelf -rW "$program" | awk '$5 == "arraySum" { print $3 }' | xargs)
      [[ $slots == R_X86_64_GLOB_DAT ]] ||
        fail "$name calls arraySum through ${slots:-nothing}, not its GOT slot alone"
    fi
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
  # How the consumers call arraySum is checked where CMake's compiler for them is GCC.
  for language in C CXX; do
    declare "${language}_id=$(sed -n "s/^set(CMAKE_${language}_COMPILER_ID \"\(.*\)\")$/\1/p" \
      "$build"/CMakeFiles/*/CMake${language}Compiler.cmake)"
  done
  run "find_package, $linking, C" "$build/consumer_c" $linking "$([[ $C_id == GNU ]] && echo gcc)"
  run "find_package, $linking, C++" "$build/consumer_cpp" $linking "$([[ $CXX_id == GNU ]] && echo gcc)"
  exported=$(nm -D --defined-only "$build/libconsumer_plugin.so" | awk '$2 ~ /^[A-Zi]$/ { print $3 }' |
    sort | tr '\n' ' ')
  [[ $exported == "parentPluginTotal " ]] || fail "find_package, $linking: a shared object exports $exported"
done

# arraysum.pc names the prefix it was installed for. The system's is found on pkg-config's own path
# and gives no flag but the library's; a tree unpacked elsewhere gets its prefix from the command
# line, as --define-prefix cannot derive it from a multiarch library directory
# (lib/<triplet>/pkgconfig).
pkg_config=(pkg-config)
if [[ $prefix == /usr ]]; then
  flags=$(pkg-config --cflags --libs arraysum | xargs)
  [[ $flags == -larraysum ]] || fail "pkg-config --cflags --libs arraysum gives '$flags', not -larraysum"
else
  export PKG_CONFIG_PATH=$libdir/pkgconfig
  [[ $prefix == "$built_for" ]] || pkg_config+=(--define-variable=prefix="$prefix")
fi
read -ra cflags <<<"$("${pkg_config[@]}" --cflags arraysum)"
read -ra libs <<<"$("${pkg_config[@]}" --libs arraysum)"
read -ra static_libs <<<"$("${pkg_config[@]}" --libs --static arraysum)"
for language in c cpp; do
  compiler=$([[ $language == c ]] && echo gcc || echo g++)
  program=$scratch/pkg-config-shared_$language
  "$compiler" -O2 -o "$program" "$consumer/consumer.$language" "${cflags[@]}" "${libs[@]}"
  run "pkg-config, shared, $compiler" "$program" shared gcc
  program=$scratch/pkg-config-static_$language
  "$compiler" -O2 -o "$program" "$consumer/consumer.$language" "${cflags[@]}" -Wl,-Bstatic \
    "${static_libs[@]}" -Wl,-Bdynamic
  run "pkg-config, static, $compiler" "$program" static
done

# The header under strict language standards: C11, and C++98, which has no
# noexcept.
for std in "gcc -std=c11" "g++ -std=c++98"; do
  read -ra compiler <<<"$std"
  language=$([[ ${compiler[0]} == gcc ]] && echo c || echo cpp)
  program=$scratch/pkg-config-${std##*=}_$language
  if "${compiler[@]}" -pedantic-errors -Wno-long-long -O2 -o "$program" "$consumer/consumer.$language" \
    "${cflags[@]}" "${libs[@]}" 2>"$scratch/log"; then
    run "pkg-config, shared, $std" "$program" shared gcc
  else
    fail "$std cannot build a caller: $(cat "$scratch/log")"
  fi
done

program=$scratch/consumer_1_0
g++ -O2 -o "$program" "$consumer/consumer_1_0.cpp" "${cflags[@]}" "${libs[@]}"
run "C++ caller built against 1.0" "$program" shared

if out=$(python3 "$consumer/ctypes_consumer.py" "$library" "$totals" 2>&1); then
  echo "ctypes: $out"
else
  fail "ctypes: $out"
fi

finish "every consumer of the library under $prefix got every total right"
