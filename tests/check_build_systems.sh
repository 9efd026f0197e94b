#!/usr/bin/env bash
# Builds the project as users' toolchains and distributions build it, each build in parallel with
# the tests, the fuzz driver and the proof's recorder, warnings as errors: CMake's default generator
# (Unix Makefiles), Ninja Multi-Config with CMake's own LTO switch, and Ninja with the LTO flags of
# Ubuntu's and Fedora's defaults. Each runs its whole suite and installs, and the installed library
# is then used by tests/check_consumers.sh: C and C++ callers of the static and the shared library.
# Then the program and the shared library linked by lld.
# Usage: tests/check_build_systems.sh [SOURCE-DIR]
set -euo pipefail
source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
source "$(dirname "$0")/checks.sh"
jobs=$(nproc)

# Rows: generator | cache options beyond the common ones
builds=("Unix Makefiles|"
  "Ninja Multi-Config|-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON"
  "Ninja|-DCMAKE_CXX_FLAGS=-flto=auto -ffat-lto-objects")
for row in "${builds[@]}"; do
  IFS='|' read -r generator options <<<"$row"
  name="$generator${options:+, $options}"
  build=$scratch/build
  prefix=$scratch/prefix
  rm -rf "$build" "$prefix"
  configure=(cmake -S "$source_dir" -B "$build" -G "$generator" -DARRAYSUM_TESTS=ON -DARRAYSUM_FUZZING=ON
    -DARRAYSUM_PROOF=ON -DARRAYSUM_WERROR=ON -DCMAKE_BUILD_TYPE=Release)
  [[ -z $options ]] || configure+=("$options")
  echo "== $name"
  if ! "${configure[@]}" >"$scratch/log" 2>&1 ||
    ! cmake --build "$build" --config Release --parallel "$jobs" >>"$scratch/log" 2>&1; then
    fail "$name does not build: $(tail -n 30 "$scratch/log")"
    continue
  fi
  # All but the proofs: the model's reads the model, not the build, and the machine code's proof
  # and the recorded loads are the shipped object's, which no generator or LTO setting changes (it
  # is never LTO-compiled); the presets' builds run them.
  if ! (cd "$build" && ctest -C Release --output-on-failure --parallel "$jobs" \
    -E '^(KernelIndexProof|RecordedLoads|MachineCodeProof)') \
    >"$scratch/log" 2>&1; then
    fail "$name: the suite fails: $(grep -E 'tests passed|\(Failed\)|\*\*\*' "$scratch/log")"
  else
    grep -E 'tests passed' "$scratch/log"
  fi
  if ! cmake --install "$build" --config Release --prefix "$prefix" >"$scratch/log" 2>&1; then
    fail "$name does not install: $(tail -n 20 "$scratch/log")"
  elif ! "$source_dir/tests/check_consumers.sh" "$prefix"; then
    fail "$name: the installed library fails its callers"
  fi
done

# lld links the program and the shared library without a warning (it has no packed relative
# relocations before version 15, which the build must find out by itself) and the program runs.
build=$scratch/lld
echo "== lld"
if ! cmake -S "$source_dir" -B "$build" -G Ninja -DARRAYSUM_WERROR=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
  -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld >"$scratch/log" 2>&1 ||
  ! cmake --build "$build" --target arraysum arraysum_shared >>"$scratch/log" 2>&1; then
  fail "lld does not link: $(tail -n 20 "$scratch/log")"
elif grep -i 'warning' "$scratch/log"; then
  fail "lld warns"
elif [[ $("$build/arraysum" | wc -c) != 71 ]]; then
  fail "the program linked by lld does not print its report"
fi

# Installed with absolute include and library directories, as GNUInstallDirs allows: the package
# files must name them as they are, under no prefix.
build=$scratch/absolute
prefix=$scratch/absolute-prefix
echo "== absolute CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR"
if ! cmake -S "$source_dir" -B "$build" -G Ninja -DARRAYSUM_WERROR=ON -DCMAKE_INSTALL_LIBDIR="$prefix/lib" \
  -DCMAKE_INSTALL_INCLUDEDIR="$prefix/include" >"$scratch/log" 2>&1 ||
  ! cmake --build "$build" >>"$scratch/log" 2>&1 ||
  ! cmake --install "$build" --prefix "$scratch/elsewhere" >>"$scratch/log" 2>&1; then
  fail "absolute directories do not build or install: $(tail -n 20 "$scratch/log")"
elif ! "$source_dir/tests/check_consumers.sh" "$prefix"; then
  fail "installed to absolute directories, the library fails its callers"
fi

finish "every generator and LTO build built, passed its suite and served its callers; lld linked; absolute directories installed"
