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

# Each build is a timed stretch marked "  == ", apart from the "== " of .ci/run's steps, and each
# of its phases prints a line with its own time as it ends, so that no build passes minutes in
# silence.
# phase NAME COMMAND...: runs COMMAND, then prints NAME and how long it took; its status is
# COMMAND's.
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  local failed=
  ((status == 0)) || failed=", failed"
  echo "    $name: $(duration $((SECONDS - start)))$failed"
  return "$status"
}
# COMMAND's output added to the log, which a failure shows the end of.
logged() { "$@" >>"$scratch/log" 2>&1; }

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
  begin_timed "  == " "$name"
  : >"$scratch/log"
  if ! phase configure logged "${configure[@]}" ||
    ! phase build logged cmake --build "$build" --config Release --parallel "$jobs"; then
    fail "$name does not build: $(tail -n 30 "$scratch/log")"
    continue
  fi
  # All but the machine code's proofs and its meanings stepped against the CPU: they are the
  # shipped object's, which no generator or LTO setting changes (it is never LTO-compiled); the
  # presets' builds run them.
  : >"$scratch/log"
  if ! phase test logged ctest --test-dir "$build" -C Release --output-on-failure --parallel "$jobs" \
    -E '^MachineCode(Proof|Meanings)'; then
    fail "$name: the suite fails: $(grep -E 'tests passed|\(Failed\)|\*\*\*' "$scratch/log")"
  else
    grep -E 'tests passed' "$scratch/log" | sed 's/^/      /'
  fi
  : >"$scratch/log"
  if ! phase install logged cmake --install "$build" --config Release --prefix "$prefix"; then
    fail "$name does not install: $(tail -n 20 "$scratch/log")"
  elif ! phase callers "$source_dir/tests/check_consumers.sh" "$prefix"; then
    fail "$name: the installed library fails its callers"
  fi
done

# lld links the program and the shared library without a warning (it has no packed relative
# relocations before version 15, which the build must find out by itself) and the program runs.
build=$scratch/lld
begin_timed "  == " lld
: >"$scratch/log"
if ! phase configure logged cmake -S "$source_dir" -B "$build" -G Ninja -DARRAYSUM_WERROR=ON \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld ||
  ! phase build logged cmake --build "$build" --target arraysum arraysum_shared; then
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
begin_timed "  == " "absolute CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR"
: >"$scratch/log"
if ! phase configure logged cmake -S "$source_dir" -B "$build" -G Ninja -DARRAYSUM_WERROR=ON \
  -DCMAKE_INSTALL_LIBDIR="$prefix/lib" -DCMAKE_INSTALL_INCLUDEDIR="$prefix/include" ||
  ! phase build logged cmake --build "$build" ||
  ! phase install logged cmake --install "$build" --prefix "$scratch/elsewhere"; then
  fail "absolute directories do not build or install: $(tail -n 20 "$scratch/log")"
elif ! phase callers "$source_dir/tests/check_consumers.sh" "$prefix"; then
  fail "installed to absolute directories, the library fails its callers"
fi
end_timed

finish "every generator and LTO build built, passed its suite and served its callers; lld linked; absolute directories installed"
