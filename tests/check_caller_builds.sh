#!/usr/bin/env bash
# Builds main.cpp the ways a C++ caller may build it, with g++ and clang++, and runs each build.
# Usage: tests/check_caller_builds.sh [SOURCE-DIR]. .ci/run runs it; it needs both compilers, the
# cross compilers of the README's Requirements line and qemu-user.
#  - Shared objects, each with and without a data reference to &arraySum in another file of the
#    object (which the loader binds before any call), at -O0 and -O2, profiled (-fprofile-generate)
#    and, with clang++, under MemorySanitizer. Each is loaded six ways: dlopen with RTLD_NOW and
#    RTLD_LAZY; linked into a program run with and without LD_BIND_NOW; and linked after a library
#    that refers to arraySum without depending on this one, so that the loader relocates that
#    library first and binds arraySum before this object's own relocations are applied, again with
#    and without LD_BIND_NOW. The loading program checks arraySum over every length up to 300
#    against a reference (under MemorySanitizer it would also report a kernel that reads past the
#    array's end, whose ints it has not written yet), and the plain objects export arraySum's two
#    names and arraySumKernel, and nothing else of main.cpp's.
#  - Programs, each of which must print the exact report, write nothing to stderr and exit 0: at
#    -O0, with -flto, -static, -static-pie, -fno-plt (lazily and eagerly bound), profiled
#    (-fprofile-generate dynamically, static and as a static PIE; --coverage; with clang++ also
#    -fprofile-instr-generate), with -fsplit-stack (dynamically and static), under ThreadSanitizer
#    at -O0 and -O2, and with _GLIBCXX_ASSERTIONS under ASan and UBSan. MemorySanitizer is checked
#    on the shared objects only: on the program it reports, at -O0, an uninitialized value in the
#    uninstrumented libstdc++ (std::ctype<char>::_M_widen_init, reached from the report's
#    std::cout), not in main.cpp.
#  - Programs for other targets at -O0 and -O2, with the project's warnings as errors, run under
#    qemu: aarch64, s390x (baseline and z13), ppc64le, 32-bit x86 with SSE2, 32-bit ARM with
#    NEON and riscv64; where the build's target flags give 16-byte vectors, arraySum is the
#    16-byte vector body.
#  - The library part as a shared object built with -fvisibility=hidden, for x86-64, aarch64,
#    ppc64le, s390x and riscv64: it must export the header's functions and the 1.0 C++ name.
set -euo pipefail
source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
source "$(dirname "$0")/checks.sh"
cd "$scratch"
printf 'Sum of integers is 5\n\n(Hint: The double array sum should approach 1.0)\n' >expected

cat >address_taker.cpp <<'EOF'
int arraySum(const int* arr, int N);
// A data reference: the loader fills this in while it relocates the object.
extern int (*const arraySumAddress)(const int*, int);
int (*const arraySumAddress)(const int*, int) = &arraySum;
EOF
cat >loader.cpp <<'EOF'
#include <dlfcn.h>
#include <cstdio>
using Sum = int (*)(const int*, int);
#if LINKED == 2
extern Sum const userSum;
Sum sum = userSum;
#elif LINKED
int arraySum(const int* arr, int N);
Sum sum = arraySum;
#else
Sum sum = nullptr;
#endif
int main(int argc, char** argv) {
  if (argc > 1) {  // the object's path, and "now" or "lazy"
    void* object = dlopen(argv[1], argv[2][0] == 'n' ? RTLD_NOW : RTLD_LAZY);
    if (object == nullptr) {
      std::printf("dlopen: %s\n", dlerror());
      return 1;
    }
    sum = reinterpret_cast<Sum>(dlsym(object, "_Z8arraySumPKii"));
  }
  int values[300];
  unsigned expected = 0;
  for (int n = 0; n < 300; ++n) {
    if (static_cast<unsigned>(sum(values, n)) != expected) {
      std::printf("wrong total of %d ints\n", n);
      return 1;
    }
    values[n] = static_cast<int>(2654435761U * static_cast<unsigned>(n + 1));
    expected += static_cast<unsigned>(values[n]);
  }
  std::printf("ok\n");
  return 0;
}
EOF

cat >user.cpp <<'EOF'
int arraySum(const int* arr, int N);
// Refers to arraySum without listing the object that defines it among its dependencies.
extern int (*const userSum)(const int*, int);
int (*const userSum)(const int*, int) = &arraySum;
EOF

shared_builds=("g++ -O0" "g++ -O2" "g++ -O2 -fprofile-generate" "clang++ -O0" "clang++ -O2"
  "clang++ -O2 -fprofile-generate" "clang++ -O0 -fsanitize=memory" "clang++ -O2 -fsanitize=memory")
for build in "${shared_builds[@]}"; do
  read -ra compile <<<"$build"
  compile+=(-std=c++20 -fPIC)
  "${compile[@]}" -DLINKED=1 -c loader.cpp -o loader.o
  "${compile[@]}" -DLINKED=2 -c loader.cpp -o user_loader.o
  "${compile[@]}" -o dlopener loader.cpp -ldl
  "${compile[@]}" -shared -o libuser.so user.cpp
  for reference in none data; do
    name="$build shared object, $( [[ $reference == data ]] && echo "with" || echo "without") a data reference to &arraySum"
    sources=("$source_dir/main.cpp")
    [[ $reference == data ]] && sources+=(address_taker.cpp)
    "${compile[@]}" -shared -Wl,-z,now -o libarraysum.so "${sources[@]}"
    if [[ $build != *-f* ]]; then
      exported=$(nm -DC --defined-only libarraysum.so | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
        grep -Ev '^(arraySum\(int const\*, int\)|arraySum|arraySumKernel|main|arraySumAddress|std::.*|__gnu_cxx::.*)$' || true)
      [[ -z $exported ]] || fail "$name exports more than arraySum: $exported"
    fi
    "${compile[@]}" -o linked loader.o -L. -larraysum -Wl,-rpath,"$scratch"
    "${compile[@]}" -o user_linked user_loader.o -L. -Wl,--no-as-needed -larraysum -luser \
      -Wl,-rpath,"$scratch"
    for way in "dlopen now" "dlopen lazy" "linked" "linked LD_BIND_NOW=1" "after a user" \
      "after a user LD_BIND_NOW=1"; do
      case $way in
        "dlopen now") out=$(./dlopener ./libarraysum.so now 2>&1) ;;
        "dlopen lazy") out=$(./dlopener ./libarraysum.so lazy 2>&1) ;;
        linked) out=$(./linked 2>&1) ;;
        "linked LD_BIND_NOW=1") out=$(LD_BIND_NOW=1 ./linked 2>&1) ;;
        # glibc notes the load order on stderr ("Relink ... for IFUNC symbol"); only stdout counts.
        "after a user") out=$(./user_linked 2>/dev/null) ;;
        *) out=$(LD_BIND_NOW=1 ./user_linked 2>/dev/null) ;;
      esac || true
      [[ $out == ok ]] || fail "$name, loaded by $way: ${out:-killed by a signal}"
    done
  done
done

common=("-O0" "-O2 -flto" "-O2 -static" "-O2 -static-pie" "-O2 -fno-plt" "-O2 -fno-plt -Wl,-z,now"
  "-O2 -fprofile-generate" "-O2 -fprofile-generate -static" "-O2 -fprofile-generate -static-pie"
  "-O0 --coverage" "-O2 -fsplit-stack" "-O2 -fsplit-stack -static" "-O0 -fsanitize=thread"
  "-O2 -fsanitize=thread" "-O1 -D_GLIBCXX_ASSERTIONS -fsanitize=address,undefined -fno-sanitize-recover=all")
programs=()
for build in "${common[@]}"; do programs+=("g++ $build" "clang++ $build"); done
programs+=("clang++ -O2 -fprofile-instr-generate")
for build in "${programs[@]}"; do
  name="$build program"
  read -ra flags <<<"$build"
  rm -f ./*.gcda ./*.profraw  # a profile of another build would not match this one's
  if ! "${flags[@]}" -std=c++20 -o program "$source_dir/main.cpp" 2>build.log; then
    fail "$name does not build: $(cat build.log)"
    continue
  fi
  status=0
  ./program >report 2>errors || status=$?
  if ((status != 0)) || ! cmp -s expected report || [[ -s errors ]]; then
    fail "$name: status $status, $(wc -c <report) bytes of report, errors: $(head -c 300 errors)"
  fi
done

# Other targets, from g++'s cross compilers (and clang++ --target on their sysroots where the row
# says so), with the project's warnings as errors, each run under qemu; where the build's target
# flags give 16-byte vectors, arraySum must add four-lane vectors (an instruction matching the
# pattern), as must aarch64's NEON kernel, s390x's vx kernel and riscv64's rvv kernel (vadd.vv),
# where the loader binds arraySum to one of several; elsewhere it is the plain loop (-). Rows:
# target triplet, qemu, extra flags (- for none), the vector add, and the compilers (g++, or both).
warnings=(-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Werror)
cross_builds=(
  "aarch64-linux-gnu aarch64 - add[[:space:]]+v[0-9]+[.]4s both"
  "s390x-linux-gnu s390x - vaf[[:space:]] both"
  "s390x-linux-gnu s390x -march=z13 vaf[[:space:]] g++"
  "powerpc64le-linux-gnu ppc64le - vadduwm[[:space:]] g++"
  "i686-linux-gnu i386 -msse2 paddd[[:space:]] g++"
  "arm-linux-gnueabihf arm -mfpu=neon vadd[.]i32[[:space:]] g++"
  "riscv64-linux-gnu riscv64 - vadd[.]vv[[:space:]] g++")
for row in "${cross_builds[@]}"; do
  read -r triplet qemu extra instruction compilers <<<"$row"
  flags=()
  [[ $extra == - ]] || flags+=("$extra")
  cxxs=("$triplet-g++")
  [[ $compilers == both ]] && cxxs+=("clang++ --target=$triplet")
  for cxx in "${cxxs[@]}"; do
    for opt in -O0 -O2; do
      name="$cxx $opt ${flags[*]} program"
      read -ra compiler <<<"$cxx"
      if ! "${compiler[@]}" -std=c++20 "$opt" "${flags[@]}" "${warnings[@]}" -o program \
        "$source_dir/main.cpp" 2>build.log; then
        fail "$name does not build: $(cat build.log)"
        continue
      fi
      status=0
      "qemu-$qemu" -L "/usr/$triplet" ./program >report 2>errors || status=$?
      if ((status != 0)) || ! cmp -s expected report || [[ -s errors ]]; then
        fail "$name: status $status, $(wc -c <report) bytes of report, errors: $(head -c 300 errors)"
      fi
      # arraySum's code, under whichever of its two names objdump labels it with, or the vector
      # kernel's where the loader binds one (aarch64's NEON, s390x's vx, riscv64's rvv) (kept
      # before it is searched: grep -q stopping early would end the writer with SIGPIPE under
      # pipefail).
      code=$("$triplet-objdump" -d program |
        awk '/^[0-9a-f]+ <(arraySum|_Z8arraySumPKii|arraySumNeon|arraySumVx|arraySumRvv)>:$/, /^$/')
      if [[ $instruction != - && $opt == -O2 ]] && ! grep -qE "[[:space:]]$instruction" <<<"$code"; then
        fail "$name: arraySum adds no four-lane vectors ($instruction), so it is not the 16-byte body"
      fi
    done
  done
done

# The library part built with hidden visibility by default, as CMAKE_CXX_VISIBILITY_PRESET hidden
# builds it: the header's functions and the 1.0 C++ name must still be exported, on every target.
for cxx in g++ aarch64-linux-gnu-g++ powerpc64le-linux-gnu-g++ s390x-linux-gnu-g++ \
  riscv64-linux-gnu-g++; do
  name="$cxx -fvisibility=hidden shared library"
  if ! "$cxx" -std=c++20 -O2 -fPIC -shared -fvisibility=hidden -DARRAYSUM_LIBRARY -o libhidden.so \
    "$source_dir/main.cpp" 2>build.log; then
    fail "$name does not build: $(cat build.log)"
    continue
  fi
  nm=$([[ $cxx == g++ ]] && echo nm || echo "${cxx%g++}nm")
  exported=$("$nm" -D --defined-only libhidden.so | awk '{ print $3 }' | sort | tr '\n' ' ')
  [[ $exported == "_Z8arraySumPKii arraySum arraySumKernel " ]] || fail "$name exports $exported"
done

finish "every caller build of main.cpp ran correctly"
