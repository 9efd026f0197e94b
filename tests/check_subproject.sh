#!/usr/bin/env bash
# arraysum as a subproject (FetchContent) of tests/subproject, a C project: with the static library
# (the default), with BUILD_SHARED_LIBS, each library by name against the other setting, and
# linking nothing. The parent's program must get every total right, and the parent's cache, build
# tree and install must hold nothing of arraysum's but the library the parent links: no build type
# forced, no option, no compile commands, no CPack file, no program or manual page built, main.cpp
# compiled only where something links it, and nothing installed but the parent's program and,
# where it links the shared library, libarraysum.so.1. The parent's shared object, built with
# hidden visibility, must export its own function alone, whichever library it links.
# Usage: tests/check_subproject.sh [SOURCE-DIR]
set -euo pipefail
source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
source "$(dirname "$0")/checks.sh"

# The library's version, as the header gives it and the .so's name carries it.
version=$(sed -n 's/^#define ARRAYSUM_VERSION_[A-Z]* \([0-9]*\)$/\1/p' "$source_dir/include/arraysum.h" |
  paste -sd .)
shared_files="./lib/libarraysum.so.1 ./lib/libarraysum.so.$version"
# Rows: BUILD_SHARED_LIBS, the target the parent links, and the files its install must hold.
rows=("OFF arraysum::arraysum ./bin/parent"
  "OFF arraysum::arraysum_shared ./bin/parent $shared_files"
  "ON arraysum::arraysum ./bin/parent $shared_files"
  "ON arraysum::arraysum_static ./bin/parent"
  "OFF none")
for row in "${rows[@]}"; do
  read -r shared target expected <<<"$row"
  name="subproject, BUILD_SHARED_LIBS=$shared, linking $target"
  build=$scratch/build
  prefix=$scratch/prefix
  rm -rf "$build" "$prefix"
  if ! cmake -S "$source_dir/tests/subproject" -B "$build" -G Ninja -DLIBRARY_SOURCE_DIR="$source_dir" \
    -DBUILD_SHARED_LIBS=$shared -DLIBRARY_TARGET="$target" >"$scratch/log" 2>&1 ||
    ! cmake --build "$build" >>"$scratch/log" 2>&1 ||
    ! cmake --install "$build" --prefix "$prefix" >>"$scratch/log" 2>&1; then
    fail "$name does not build: $(tail -n 20 "$scratch/log")"
    continue
  fi
  if [[ $target != none ]]; then
    if out=$(LD_LIBRARY_PATH=$prefix/lib "$prefix/bin/parent" "$source_dir/tests/consumer/totals.txt" 2>&1); then
      echo "$name: $out"
    else
      fail "$name: the parent's program: $out"
    fi
    exported=$(nm -D --defined-only "$build/libparent_plugin.so" | awk '$2 ~ /^[A-Zi]$/ { print $3 }' |
      sort | tr '\n' ' ')
    [[ $exported == "parentPluginTotal " ]] || fail "$name: the parent's shared object exports $exported"
  fi
  cached=$(grep -E '^(ARRAYSUM_[A-Z_]*|CMAKE_BUILD_TYPE):' "$build/CMakeCache.txt" | grep -v ':INTERNAL=' |
    grep -v '^CMAKE_BUILD_TYPE:STRING=$' || true)
  [[ -z $cached ]] || fail "$name: the parent's cache holds $cached"
  built=$(cd "$build" && find . \( -name CPackConfig.cmake -o -name arraysum -type f -o -name 'arraysum.1*' \
    -o -name arraysum_code.dir -o -name compile_commands.json \) | sort | tr '\n' ' ')
  [[ $target != none ]] || built+=$(cd "$build" && find . -name 'main.cpp.o' | tr '\n' ' ')
  [[ -z $built ]] || fail "$name: the parent's build tree holds $built"
  mkdir -p "$prefix"
  installed=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|/lib64/|/lib/|' | sort | tr '\n' ' ')
  [[ $installed == "${expected:+$expected }" ]] || fail "$name installs $installed, not $expected"
done

finish "the subproject gave its parent the library and nothing else"
