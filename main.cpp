// arraysum: totals five fixed ints with arraySum and prints a three-line report. Compiled with
// ARRAYSUM_LIBRARY defined, it is the library's part alone (arraySum, its 1.0 C++ name and
// arraySumKernel): no main, nothing of the C++ runtime, and no C++ standard header, so that it also
// builds against a C library that libstdc++ does not support (musl).
// NOLINTBEGIN(modernize-deprecated-headers): C headers, which every C library has
#include <stddef.h>
#include <stdint.h>
// NOLINTEND(modernize-deprecated-headers)

#include "include/arraysum.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// arraySum, the C++ name that version 1.0 declared for it, and arraySumKernel are all that the
// library part of this file exports. Everything they are made of is hidden: called directly, never
// through the PLT, so that nothing another object defines can interpose on it. (The header declares
// arraySum and arraySumKernel with default visibility, which the pragma leaves as it is; the 1.0
// name is declared so where it is defined.)
#pragma GCC visibility push(hidden)

// The total wraps modulo 2^32. A signed accumulator would make that overflow undefined, so every
// sum is kept unsigned (defined to wrap) and converted back once; that conversion is modular in
// C++20. Counts are size_t inside, so no index arithmetic can overflow near INT_MAX.

// One int at a time: the kernel where the target has no 16-byte integer vectors.
[[gnu::always_inline]] inline int plainSum(const int* arr, int N) {
  unsigned sum = 0;
  for (int i = 0; i < N; ++i) {
    sum += static_cast<unsigned>(arr[i]);
  }
  return static_cast<int>(sum);
}

// s390x below z13 carries a kernel for z13's vector facility beside the plain loop (see there).
// GCC inlines an always_inline function only into a function of its own target, so the helpers
// from here to sum16ByteVectors, which only that kernel inlines there, are compiled for z13 too;
// Clang inlines them as they are.
#if defined(__s390x__) && !defined(__VX__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("arch=z13")
#endif

// Up to three ints, each behind its own branch: written as a loop, Clang turns it into one masked
// load, which the AVX2 kernel must not use (see there).
[[gnu::always_inline]] inline int fewSum(const int* arr, int N) {
  unsigned sum = 0;
  if (N > 0) {
    sum += static_cast<unsigned>(arr[0]);
  }
  if (N > 1) {
    sum += static_cast<unsigned>(arr[1]);
  }
  if (N > 2) {
    sum += static_cast<unsigned>(arr[2]);
  }
  return static_cast<int>(sum);
}

// A vector of kBytes / 4 lanes. Lanes are unsigned so that they wrap; a lane comparison yields
// signed all-one or all-zero lanes. A struct rather than alias templates: GCC 12 silently drops
// a vector_size that depends on a template parameter from an alias template, leaving a scalar.
template <size_t kBytes>
struct Vector {
  typedef unsigned Lanes __attribute__((vector_size(kBytes)));
  typedef int Indexes __attribute__((vector_size(kBytes)));
  static constexpr size_t kLanes = kBytes / sizeof(int);
};
template <size_t kBytes>
using Lanes = typename Vector<kBytes>::Lanes;

// The helpers below are always inlined into a kernel compiled for the instruction set that kBytes
// needs. They take and give vectors by reference: Clang rejects a vector wider than the baseline's
// passed by value to a function compiled without the instruction set it needs, and GCC warns that
// the ABI changes. For the same reason, what only one instruction set can do is written in helpers
// that carry its target attribute, next to its kernel.

template <size_t kBytes>
[[gnu::always_inline]] inline void loadVector(Lanes<kBytes>& v, const int* arr) {
  __builtin_memcpy(&v, arr, sizeof v);  // an unaligned load, without breaking aliasing rules
}

// Lane numbers 0, 1, 2, ..., to build masks from by one comparison.
template <size_t kBytes>
[[gnu::always_inline]] inline void laneNumbers(typename Vector<kBytes>::Indexes& index) {
  constexpr int kLaneNumbers[] = {0, 1, 2, 3, 4, 5, 6, 7};  // AVX-512 masks by a shift instead
  static_assert(sizeof kLaneNumbers >= kBytes);
  __builtin_memcpy(&index, kLaneNumbers, sizeof index);
}

// Adds to acc the lanes of the vector at arr whose lane number satisfies keep, all-one lanes from
// a comparison of laneNumbers: clearing the lanes is cheaper than a blend.
template <size_t kBytes>
[[gnu::always_inline]] inline void addLanesWhere(Lanes<kBytes>& acc, const int* arr,
                                                 const typename Vector<kBytes>::Indexes& keep) {
  Lanes<kBytes> v;
  loadVector<kBytes>(v, arr);
  acc += v & reinterpret_cast<Lanes<kBytes>>(keep);
}

// AVX-512 instead adds the 64-byte vector at arr to acc under a mask register, lane k where bit k
// of keep is set, made from the count by a shift, with no lane numbers to load and compare
// against. Defined with AVX-512's target, beside the kernels that inline it.
template <size_t kBytes>
void addLanesMasked(Lanes<kBytes>& acc, const int* arr, unsigned keep);

// Adds the vector at arr to acc, without its lanes before `first` (0 <= first <= kLanes).
template <size_t kBytes>
[[gnu::always_inline]] inline void addLanesFrom(Lanes<kBytes>& acc, const int* arr, int first) {
  if constexpr (kBytes == 64) {
    addLanesMasked<kBytes>(acc, arr, 0xFFFFU << first);
  } else {
    typename Vector<kBytes>::Indexes index;
    laneNumbers<kBytes>(index);
    addLanesWhere<kBytes>(acc, arr, index > first - 1);
  }
}

// Adds the vector at arr to acc, without its lanes from `count` on (0 <= count < kLanes).
template <size_t kBytes>
[[gnu::always_inline]] inline void addLanesBefore(Lanes<kBytes>& acc, const int* arr, int count) {
  if constexpr (kBytes == 64) {
    addLanesMasked<kBytes>(acc, arr, ~(0xFFFFU << count));
  } else {
    typename Vector<kBytes>::Indexes index;
    laneNumbers<kBytes>(index);
    addLanesWhere<kBytes>(acc, arr, index < count);
  }
}

// The one loop for every instruction set: blocks of four whole vectors from `from`, into four
// accumulators, so that four loads and adds are in flight at once. Returns where it stopped.
template <size_t kBytes>
[[gnu::always_inline]] inline const int* addBlocks(Lanes<kBytes>& acc0, Lanes<kBytes>& acc1,
                                                   Lanes<kBytes>& acc2, Lanes<kBytes>& acc3,
                                                   const int* from, size_t blocks) {
  constexpr size_t kLanes = Vector<kBytes>::kLanes;
  Lanes<kBytes> v;
  for (; blocks != 0; --blocks, from += 4 * kLanes) {
    loadVector<kBytes>(v, from);
    acc0 += v;
    loadVector<kBytes>(v, from + kLanes);
    acc1 += v;
    loadVector<kBytes>(v, from + 2 * kLanes);
    acc2 += v;
    loadVector<kBytes>(v, from + 3 * kLanes);
    acc3 += v;
  }
  return from;
}

// AVX2 and AVX-512 align the start from this many of their vectors on: a load that straddles two
// cache lines costs more than the head that aligning takes. Below it the trip counts depend on the
// count alone, so that the branch predictor learns them from one call to the next; aligned, they
// depend on the address too. AVX2 aligns from 16 vectors (128 ints), AVX-512 from 12 (192 ints):
// on Zen 5, from 16 the unaligned loads ran 192 to 255 ints at 0.72 to 0.88 of the aligned hand
// loop, and from 8 the aligned start lost at 128 to 144 ints (doc/benchmarks.md). (16-byte
// vectors always start aligned; see sumFromBlocks.)
template <size_t kBytes>
constexpr size_t kAlignFromVectors = kBytes == 64 ? 12 : 16;

// The ints from arr up to the next kBytes boundary, none if arr is on one.
template <size_t kBytes>
[[gnu::always_inline]] inline size_t intsToAlignment(const int* arr) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(arr);
  return (kBytes - address % kBytes) % kBytes / sizeof(int);
}

// The array's last vector, the one at int n - kLanes. The empty asm hides the pointer's origin
// from the compiler: the blocks load the same vector, and GCC would otherwise hoist this load above
// the test that chooses between the short path and the blocks, where from memory it measured
// slower (doc/benchmarks.md, "Measurements behind the code").
template <size_t kBytes>
[[gnu::always_inline]] inline const int* lastVector(const int* arr, size_t n) {
  const int* last = arr + n - Vector<kBytes>::kLanes;
  __asm__("" : "+r"(last));
  return last;
}

// How every kernel totals kLanes <= n <= 4 * kLanes ints into acc: the whole vectors from the
// start, one to three, then the array's last vector without the lanes they counted, so that only
// that one needs a mask. Each branch knows how many whole vectors it has; the third and fourth
// vectors are behind branches on the count, which the predictor learns: loading all four always
// measured slower (doc/benchmarks.md, "Measurements behind the code").
template <size_t kBytes>
[[gnu::always_inline]] inline void upToFourVectors(Lanes<kBytes>& acc, const int* arr, size_t n) {
  constexpr size_t kLanes = Vector<kBytes>::kLanes;
  Lanes<kBytes> v;
  loadVector<kBytes>(v, arr);
  acc += v;
  const int* last = lastVector<kBytes>(arr, n);
  if (n <= 2 * kLanes) [[likely]] {
    addLanesFrom<kBytes>(acc, last, static_cast<int>(2 * kLanes - n));
    return;
  }
  Lanes<kBytes> acc1;
  loadVector<kBytes>(acc1, arr + kLanes);
  if (n <= 3 * kLanes) {
    addLanesFrom<kBytes>(acc1, last, static_cast<int>(3 * kLanes - n));
  } else {
    loadVector<kBytes>(v, arr + 2 * kLanes);
    acc += v;
    addLanesFrom<kBytes>(acc1, last, static_cast<int>(4 * kLanes - n));
  }
  acc += acc1;
}

// The body of sumFromBlocks, with or without an aligned start: blocks, then zero to three whole
// vectors, then the array's last vector without the lanes counted already, so that every load lies
// inside arr[0..n-1] and none needs a mask. An aligned start takes the first vector without its
// lanes from the first aligned address on. The short loop after the blocks costs a branch whose
// count the predictor learns; the array's last four vectors instead, each without the lanes counted
// already, without a branch, measured slower (doc/benchmarks.md).
template <size_t kBytes, bool kAlignStart>
[[gnu::always_inline]] inline void overlappingSum(Lanes<kBytes>& acc, const int* arr, size_t n) {
  constexpr size_t kLanes = Vector<kBytes>::kLanes;
  Lanes<kBytes> acc1{};
  Lanes<kBytes> acc2{};
  Lanes<kBytes> acc3{};
  size_t head = 0;
  if constexpr (kAlignStart) {
    head = intsToAlignment<kBytes>(arr);
    addLanesBefore<kBytes>(acc, arr, static_cast<int>(head));
  }
  const size_t body = n - head;
  const int* from = addBlocks<kBytes>(
      acc, acc1, acc2, acc3,
      kAlignStart ? static_cast<const int*>(__builtin_assume_aligned(arr + head, kBytes))
                  : arr + head,
      body / (4 * kLanes));
  Lanes<kBytes> v;
  for (size_t vectors = body / kLanes % 4; vectors != 0; --vectors, from += kLanes) {
    loadVector<kBytes>(v, from);
    acc1 += v;
  }
  addLanesFrom<kBytes>(acc2, arr + n - kLanes, static_cast<int>(kLanes - body % kLanes));
  acc += acc1;
  acc2 += acc3;
  acc += acc2;
}

// How every kernel totals n > 4 * kLanes ints into acc. An SSE add takes its operand straight from
// memory only from an address known to be aligned (a VEX add takes any), so 16-byte vectors always
// start aligned: then each of a block's loads and adds is one instruction, not a load and an add.
// Wider ones start aligned from kAlignFromVectors on. The aligned and the unaligned body are
// separate copies, so that neither tests the other's condition, and below the bound the compiler
// knows that at most three blocks run and unrolls them: one body for both, choosing by a flag,
// measured 8% and 16% slower at 64 and 100 ints on AVX2 (doc/benchmarks.md). The unaligned copy
// comes first, so that Clang lays it out in line and the aligned one, for the longer arrays, apart.
template <size_t kBytes>
[[gnu::always_inline]] inline void sumFromBlocks(Lanes<kBytes>& acc, const int* arr, size_t n) {
  if (kBytes != 16 && n < kAlignFromVectors<kBytes> * Vector<kBytes>::kLanes) {
    overlappingSum<kBytes, false>(acc, arr, n);
  } else {
    overlappingSum<kBytes, true>(acc, arr, n);
  }
}

[[gnu::always_inline]] inline int total128(const Lanes<16>& v) {
  Lanes<16> s = v + __builtin_shufflevector(v, v, 2, 3, 0, 1);
  s += __builtin_shufflevector(s, s, 1, 0, 3, 2);
  return static_cast<int>(s[0]);
}

// Fewer than four ints one at a time, more in 16-byte vectors: the portable kernel, and how the
// wider ones take an array shorter than their own vectors. Here and in the wider kernels, the
// short path and the blocks each end in a reduction of their own: written as one return after
// both, they share one, which the longer path reaches by a jump that measured 8 to 9% slower at 33
// ints on AVX2 (doc/benchmarks.md).
[[gnu::always_inline]] inline int sum16ByteVectors(const int* arr, int N) {
  if (N >= static_cast<int>(Vector<16>::kLanes)) [[likely]] {
    const auto n = static_cast<size_t>(N);
    Lanes<16> acc{};
    if (n <= 4 * Vector<16>::kLanes) [[likely]] {
      upToFourVectors<16>(acc, arr, n);
      return total128(acc);
    }
    sumFromBlocks<16>(acc, arr, n);
    return total128(acc);
  }
  return fewSum(arr, N);
}

#if defined(__s390x__) && !defined(__VX__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// Where arraySum is bound when loaded (x86-64, aarch64, s390x below z13 and riscv64, with glibc),
// it, the 1.0 name and arraySumKernel are ifuncs of the resolvers that the target's assembly
// defines, which this ends, in the section that assembly pushed.
#define ARRAYSUM_IFUNCS                               \
  "  .globl arraySum\n"                               \
  "  .type arraySum, @gnu_indirect_function\n"        \
  "  .set arraySum, resolveArraySum\n"                \
  "  .globl _Z8arraySumPKii\n"                        \
  "  .type _Z8arraySumPKii, @gnu_indirect_function\n" \
  "  .set _Z8arraySumPKii, resolveArraySum\n"         \
  "  .globl arraySumKernel\n"                         \
  "  .type arraySumKernel, @gnu_indirect_function\n"  \
  "  .set arraySumKernel, resolveArraySumKernel\n"    \
  "  .popsection\n"

#if defined(__x86_64__)
// x86-64: a kernel per instruction set (two for AVX-512, one of which narrows its loads where the
// CPU runs 256-bit ones at full width), and arraySum bound when loaded to the best the CPU runs.

// Each kernel has arraySum's own contract, so that arraySum can be any of them, and reads only
// arr[0..N-1], so that all of them can be tested side by side on any CPU that runs them. Each
// starts on a 64-byte boundary, so that where its loops fall against cache lines is fixed by the
// compiler, not by where the linker happens to put it, and the project's own build aligns loops
// to 64 bytes (-falign-loops=64), so that each block loop lies in one line: the same loop
// straddling a 64-byte line measured slower (doc/benchmarks.md). They have C names, for the
// resolver's assembly to name them by.
#define ARRAYSUM_KERNEL gnu::aligned(64), gnu::used

extern "C" [[ARRAYSUM_KERNEL]] int arraySumSse2(const int* arr, int N) {
  return sum16ByteVectors(arr, N);
}

[[gnu::target("avx2"), gnu::always_inline]] inline int total256(__m256i v) {
  const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return total128(reinterpret_cast<Lanes<16>>(half));
}

// AVX2 has masked loads (vpmaskmovd), but an emulator need not suppress their faults (qemu 7.2
// faults on a masked-off lane past the end of a page), so this kernel does without them. Never
// inlined, so that the FP256 kernel, which flattens everything else it calls, hands arrays over to
// it by a jump. 32-byte vectors from 9 ints, not 8: at exactly one vector the short path would
// load that vector twice, and where it straddles two lines not in cache, the second load waits for
// the first: 3.3 times as slow as two 16-byte loads on Zen 5 (doc/benchmarks.md, the spaced mode).
extern "C" [[ARRAYSUM_KERNEL, gnu::target("avx2"), gnu::noinline]] int arraySumAvx2(const int* arr,
                                                                                    int N) {
  if (N > static_cast<int>(Vector<32>::kLanes)) [[likely]] {
    const auto n = static_cast<size_t>(N);
    Lanes<32> acc{};
    if (n <= 4 * Vector<32>::kLanes) [[likely]] {
      upToFourVectors<32>(acc, arr, n);
      return total256(reinterpret_cast<__m256i>(acc));
    }
    sumFromBlocks<32>(acc, arr, n);
    return total256(reinterpret_cast<__m256i>(acc));
  }
  return sum16ByteVectors(arr, N);
}

#define ARRAYSUM_AVX512 "avx512f,avx512vl"

// AVX-512's masked add: a merge-masked add leaves the lanes outside the mask as they were. The
// vector lies inside the array, so it is loaded whole and plainly, and kept in its register by an
// empty asm: folded into a masked load or a masked add from memory, it would read only the lanes
// kept, but from a line not in cache such a load measured 1.7 to 2.6 times a plain one's cost on
// Zen 5, though no more than a plain one's on Zen 4 (doc/benchmarks.md, "Measurements behind the
// code"). Not always_inline, since the generic helpers that call it lack AVX-512's target; the
// AVX-512 kernels are flattened, which inlines it into them. Hidden by name too: GCC 12 leaves
// this explicit specialization out of the pragma's hidden visibility, and an unoptimized build
// keeps it out of line.
template <>
[[gnu::target(ARRAYSUM_AVX512), gnu::visibility("hidden")]] inline void addLanesMasked<64>(
    Lanes<64>& acc, const int* arr, unsigned keep) {
  __m512i v = _mm512_loadu_si512(arr);
  __asm__("" : "+v"(v));
  const auto sum = reinterpret_cast<__m512i>(acc);
  acc =
      reinterpret_cast<Lanes<64>>(_mm512_mask_add_epi32(sum, static_cast<__mmask16>(keep), sum, v));
}

// The upper half by a zero-masked extract that keeps every lane: GCC 12's unmasked extracts warn
// that the undefined vector they start from is uninitialized.
[[gnu::target(ARRAYSUM_AVX512), gnu::always_inline]] inline int total512(const Lanes<64>& v) {
  const Lanes<32> low = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i high = _mm512_maskz_extracti64x4_epi64(0xFF, reinterpret_cast<__m512i>(v), 1);
  return total256(_mm256_add_epi32(reinterpret_cast<__m256i>(low), high));
}

// AMD's FP256 bit (CPUID 0x8000001A EAX bit 2) says that 256-bit instructions run at full width.
// On the Zen 4 that sets it, 512-bit operations are split in two, and from memory 512-bit loads
// read slower than 256-bit ones, while from its caches they are as fast or faster
// (doc/benchmarks.md). So where the bit is set, arrays too large for the caches are read in
// 256-bit loads. Too large means at least 32 MiB, 8Mi ints: the largest cache
// of the Zen 4 it was tuned on, the L3 that its eight cores share. It is a constant because a
// bound read from the CPU at start-up would reach the kernel only through writable global data.
// The kernel compiles it to an immediate; the tests and the proof's recorder read it from the
// program's object, in a section of its own that the program's link drops as unused, so that
// neither the library nor the program carries it.
constexpr size_t kFp256NarrowFromInts = (size_t{32} << 20) / sizeof(int);
#if !defined(ARRAYSUM_LIBRARY)
extern const size_t arraySumFp256NarrowFromInts;
[[gnu::section(".rodata.arraySumFp256NarrowFromInts")]] const size_t arraySumFp256NarrowFromInts =
    kFp256NarrowFromInts;
#endif

// Up to 16 ints, in the two vectors of 8 lanes (from 9 ints) or of 4 (from 4) that start and end
// the array, the second added only where it does not overlap the first, by a merge-masked add;
// fewer than 4 one at a time. Within the kernel, with plain loads: handed to the AVX2 kernel, the
// count is tested twice and the call takes a jump, which measured 1.18 to 1.24 times slower at 8
// and 15 ints on Zen 5; one load masked to the array reads no further, but from a line not in
// cache a masked load costs more than a plain one (see addLanesMasked). 16 ints take two 32-byte
// loads too, not one 64-byte one, which measured twice as slow where a call's ints straddle two
// lines not in cache that follow no other call's; 8 ints take two 16-byte loads, not one 32-byte
// vector twice (see arraySumAvx2; doc/benchmarks.md, the spaced mode).
[[gnu::target(ARRAYSUM_AVX512), gnu::always_inline]] inline int upToOne64ByteVector(const int* arr,
                                                                                    int N) {
  if (N > 8) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(arr));
    __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(arr + N - 8));
    __asm__("" : "+v"(last));
    const auto keep = static_cast<__mmask8>(0xFFU << (16 - N));
    return total256(_mm256_mask_add_epi32(first, keep, first, last));
  }
  if (N >= 4) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(arr));
    __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(arr + N - 4));
    __asm__("" : "+v"(last));
    const auto keep = static_cast<__mmask8>(0xFU << (8 - N));
    return total128(reinterpret_cast<Lanes<16>>(_mm_mask_add_epi32(first, keep, first, last)));
  }
  return fewSum(arr, N);
}

// With kNarrowFromMemory, arrays of kFp256NarrowFromInts ints and more go to the AVX2 kernel.
template <bool kNarrowFromMemory>
[[gnu::target(ARRAYSUM_AVX512), gnu::always_inline]] inline int sum64ByteVectors(const int* arr,
                                                                                 int N) {
  constexpr size_t kLanes = Vector<64>::kLanes;
  if (N > static_cast<int>(kLanes)) [[likely]] {
    const auto n = static_cast<size_t>(N);
    Lanes<64> acc{};
    if (n <= 4 * kLanes) [[likely]] {
      upToFourVectors<64>(acc, arr, n);
      return total512(acc);
    }
    if (kNarrowFromMemory && n >= kFp256NarrowFromInts) {
      return arraySumAvx2(arr, N);
    }
    sumFromBlocks<64>(acc, arr, n);
    return total512(acc);
  }
  return upToOne64ByteVector(arr, N);
}

extern "C" [[ARRAYSUM_KERNEL, gnu::target(ARRAYSUM_AVX512), gnu::flatten]] int arraySumAvx512(
    const int* arr, int N) {
  return sum64ByteVectors<false>(arr, N);
}

extern "C" [[ARRAYSUM_KERNEL, gnu::target(ARRAYSUM_AVX512), gnu::flatten]] int arraySumAvx512Fp256(
    const int* arr, int N) {
  return sum64ByteVectors<true>(arr, N);
}

#if defined(__GLIBC__) && !defined(__UCLIBC__)  // uClibc defines __GLIBC__ too
#define ARRAYSUM_IFUNC  // arraySum and the 1.0 name are the resolver's, in the assembly below
// What arraySumKernel is bound to: the function that names the kernel arraySum runs.
extern "C" [[gnu::used]] const char* arraySumNameSse2() noexcept { return "sse2"; }
extern "C" [[gnu::used]] const char* arraySumNameAvx2() noexcept { return "avx2"; }
extern "C" [[gnu::used]] const char* arraySumNameAvx512() noexcept { return "avx512"; }
extern "C" [[gnu::used]] const char* arraySumNameAvx512Fp256() noexcept { return "avx512fp256"; }

// arraySum is an ifunc (a GNU indirect function): the loader, or a static program's own start-up
// code, calls resolveArraySum and writes the kernel it returns into the slot that calls of
// arraySum go through; doc/how-it-works.md says where that slot lies, when it is written and what
// a call costs. _Z8arraySumPKii, the name C++ callers linked against version 1.0 call, is a
// second ifunc of the same resolver. arraySumKernel is an ifunc too, so that the query costs a
// call and names what arraySum runs by construction: its resolver asks resolveArraySum and
// returns the function that names that kernel.
//
// The resolver may run before anything else of the process is ready: in a static program before
// thread-local storage is set up; in a shared object while the loader relocates it, possibly
// before any of the object's other relocations and before a sanitizer's or profiler's runtime has
// started. Whatever a compiler adds to a function it generates (profile counters, sanitizer or
// split-stack checks, stack canaries, instrumentation hooks; each reached through thread-local
// storage or the PLT) would crash there, and no set of attributes turns all of it off in every
// compiler and mode. So the resolver is written in assembly: it reads the CPU with cpuid and
// xgetbv, touches no memory, and returns a kernel's address computed PC-relative, which needs no
// relocation. The loader may call it more than once; it writes nothing.
//
// A kernel may use an instruction set where the CPU has the instructions and the OS saves their
// registers (XCR0: SSE and AVX state; for AVX-512 also the opmask and upper ZMM state). Every
// kernel but SSE2's runs VEX-encoded AVX instructions, and AVX2's CPUID bit does not report AVX
// (the SDM detects AVX2 as AVX first), so they need AVX's bit too. The AVX-512 kernels need F and
// VL, and AVX2, which their reductions and the kernel they hand arrays to use. The FP256 leaf is
// read only where they can run. The kernels and their names' functions are [[gnu::used]], since
// the compiler does not see this assembly's references to them.
__asm__(R"(
  .pushsection .text
  .p2align 4
  .globl resolveArraySum
  .hidden resolveArraySum
  .type resolveArraySum, @function
resolveArraySum:
  .cfi_startproc
  endbr64
  movq %rbx, %r8                # cpuid writes rbx, which the caller keeps
  .cfi_register %rbx, %r8
  xorl %eax, %eax
  cpuid                         # leaf 0: eax is the highest standard leaf
  cmpl $7, %eax
  jb .LarraySumSse2
  movl $1, %eax
  cpuid
  btl $27, %ecx                 # OSXSAVE: the OS manages XCR0, and xgetbv runs
  jnc .LarraySumSse2
  btl $28, %ecx                 # AVX, which every kernel but SSE2's runs
  jnc .LarraySumSse2
  xorl %ecx, %ecx
  xgetbv                        # XCR0's low half, in eax
  movl %eax, %r9d
  movl $7, %eax
  xorl %ecx, %ecx
  cpuid                         # leaf 7, subleaf 0: ebx is the extended features
  movl %r9d, %eax
  andl $0x6, %eax               # SSE and AVX state saved
  cmpl $0x6, %eax
  jne .LarraySumSse2
  btl $5, %ebx                  # AVX2
  jnc .LarraySumSse2
  andl $0xE6, %r9d              # and the opmask, ZMM upper-half and ZMM16-31 state
  cmpl $0xE6, %r9d
  jne .LarraySumAvx2
  andl $0x80010000, %ebx        # AVX-512 VL (bit 31) and F (16)
  cmpl $0x80010000, %ebx
  jne .LarraySumAvx2
  movl $0x80000000, %eax
  cpuid                         # eax is the highest extended leaf
  cmpl $0x8000001A, %eax
  jb .LarraySumAvx512
  movl $0x8000001A, %eax
  cpuid                         # eax bit 2, AMD's FP256: 256-bit instructions run at full width
  btl $2, %eax
  jnc .LarraySumAvx512
  leaq arraySumAvx512Fp256(%rip), %rax
  jmp .LarraySumChosen
.LarraySumAvx512:
  leaq arraySumAvx512(%rip), %rax
  jmp .LarraySumChosen
.LarraySumAvx2:
  leaq arraySumAvx2(%rip), %rax
  jmp .LarraySumChosen
.LarraySumSse2:
  leaq arraySumSse2(%rip), %rax
.LarraySumChosen:
  movq %r8, %rbx
  .cfi_restore %rbx
  ret
  .cfi_endproc
  .size resolveArraySum, . - resolveArraySum

  .globl resolveArraySumKernel
  .hidden resolveArraySumKernel
  .type resolveArraySumKernel, @function
resolveArraySumKernel:
  .cfi_startproc
  endbr64
  call resolveArraySum
  movq %rax, %rcx               # the kernel arraySum is bound to
  leaq arraySumNameSse2(%rip), %rax
  .macro arraysum_name_if kernel, name
  leaq \kernel(%rip), %rdx
  cmpq %rdx, %rcx
  leaq \name(%rip), %rdx         # lea leaves the flags alone
  cmoveq %rdx, %rax
  .endm
  arraysum_name_if arraySumAvx2, arraySumNameAvx2
  arraysum_name_if arraySumAvx512, arraySumNameAvx512
  arraysum_name_if arraySumAvx512Fp256, arraySumNameAvx512Fp256
  .purgem arraysum_name_if
  ret
  .cfi_endproc
  .size resolveArraySumKernel, . - resolveArraySumKernel

)" ARRAYSUM_IFUNCS);

#else
// A C library other than glibc, which may bind no ifunc (musl applies no IRELATIVE relocation and
// ignores the symbol type; uClibc defines __GLIBC__ without being glibc), gets no choice at run
// time: arraySum is the widest kernel that the compiler's target flags allow (-march=x86-64-v3
// gives AVX2), by alias, so that a call costs nothing beyond the kernel.
#if defined(__AVX512F__) && defined(__AVX512VL__) && defined(__AVX2__)
#define ARRAYSUM_FIXED_KERNEL "arraySumAvx512"
#define ARRAYSUM_FIXED_KERNEL_NAME "avx512"
#elif defined(__AVX2__)
#define ARRAYSUM_FIXED_KERNEL "arraySumAvx2"
#define ARRAYSUM_FIXED_KERNEL_NAME "avx2"
#else
#define ARRAYSUM_FIXED_KERNEL "arraySumSse2"
#define ARRAYSUM_FIXED_KERNEL_NAME "sse2"
#endif
int arraySum(const int* arr, int N) noexcept __attribute__((alias(ARRAYSUM_FIXED_KERNEL)));
const char* arraySumKernel() noexcept { return ARRAYSUM_FIXED_KERNEL_NAME; }
#endif  // __GLIBC__

#elif defined(__s390x__) && !defined(__VX__)
// s390x built for a machine without the vector facility (Debian's baseline is z196): a kernel for
// it, as z13 and every IBM Z since have it, beside the plain loop, and arraySum bound when loaded
// to the one the CPU runs. As on x86-64, each kernel has arraySum's contract, starts on a 64-byte
// boundary, and has a C name for the resolver's assembly.
extern "C" [[gnu::aligned(64), gnu::used]] int arraySumScalar(const int* arr, int N) {
  return plainSum(arr, N);
}

extern "C" [[gnu::aligned(64), gnu::used, gnu::target("arch=z13")]] int arraySumVx(const int* arr,
                                                                                   int N) {
  return sum16ByteVectors(arr, N);
}

#if defined(__GLIBC__) && !defined(__UCLIBC__)
#define ARRAYSUM_IFUNC
extern "C" [[gnu::used]] const char* arraySumNameScalar() noexcept { return "scalar"; }
extern "C" [[gnu::used]] const char* arraySumNameVx() noexcept { return "vx"; }

// arraySum, the 1.0 name and arraySumKernel are ifuncs, as on x86-64 and for the same reasons,
// with the resolver in assembly. glibc hands it AT_HWCAP in r2 (in a static program too), whose
// VX bit says that the CPU has the facility and the kernel saves its registers. It touches no
// memory and returns a kernel's address computed PC-relative (larl), which needs no relocation.
// (qemu's CPU without vx still reports the enhanced facility's bit, VXE: VX is the one to test.)
// resolveArraySumKernel keeps its return address in r1, which resolveArraySum leaves alone, rather
// than on a stack.
__asm__(R"(
  .pushsection .text
  .p2align 4
  .globl resolveArraySum
  .hidden resolveArraySum
  .type resolveArraySum, @function
resolveArraySum:
  .cfi_startproc
  tmll %r2, 2048                # HWCAP_S390_VX
  larl %r2, arraySumScalar      # larl leaves the condition code alone
  jz .LarraySumChosen
  larl %r2, arraySumVx
.LarraySumChosen:
  br %r14
  .cfi_endproc
  .size resolveArraySum, . - resolveArraySum

  .globl resolveArraySumKernel
  .hidden resolveArraySumKernel
  .type resolveArraySumKernel, @function
resolveArraySumKernel:
  .cfi_startproc
  lgr %r1, %r14
  .cfi_register %r14, %r1
  brasl %r14, resolveArraySum
  lgr %r14, %r1
  .cfi_restore %r14
  lgr %r3, %r2                  # the kernel arraySum is bound to
  larl %r2, arraySumNameScalar
  larl %r4, arraySumVx
  cgrjne %r3, %r4, .LarraySumNamed
  larl %r2, arraySumNameVx
.LarraySumNamed:
  br %r14
  .cfi_endproc
  .size resolveArraySumKernel, . - resolveArraySumKernel

)" ARRAYSUM_IFUNCS);

#else
// Without glibc's ifunc, the kernel the build's flags allow: the plain loop.
int arraySum(const int* arr, int N) noexcept __attribute__((alias("arraySumScalar")));
const char* arraySumKernel() noexcept { return "scalar"; }
#endif  // __GLIBC__

#elif defined(__aarch64__) && defined(__GLIBC__) && !defined(__UCLIBC__)
// aarch64 with glibc: the 16-byte body in NEON, which every aarch64 CPU has, and a kernel for SVE,
// whose vectors are as long as the CPU makes them (128 to 2048 bits), and arraySum bound when
// loaded to SVE where the CPU has it with vectors longer than 128 bits, else to NEON. At 128 bits
// an SVE load reads no more than NEON's, and llvm-mca-19's Neoverse V2 (128-bit SVE) runs the two
// block loops at the same 2 cycles per four vectors (doc/how-it-works.md): nothing to gain there.
#define ARRAYSUM_IFUNC
extern "C" [[gnu::aligned(64), gnu::used]] int arraySumNeon(const int* arr, int N) {
  return sum16ByteVectors(arr, N);
}
extern "C" [[gnu::used]] const char* arraySumNameNeon() noexcept { return "neon"; }
extern "C" [[gnu::used]] const char* arraySumNameSve() noexcept { return "sve"; }

// The SVE kernel is written in assembly, so that every compiler ships the same code, the one the
// proof reads (Clang 14 cannot compile SVE intrinsics in a file built for armv8-a): vector-length
// agnostic, in z0-z3 accumulators. Blocks of four whole vectors, loaded under an all-true
// predicate, then the fewer than four vectors' worth of ints left in four steps without a branch,
// each loading under whilelt's predicate the lanes that lie in the array (a lane outside it reads
// nothing, and loads as zero). N is sign-extended, so that whilelt's signed compare leaves every
// lane out for counts of zero and less. Under the base PCS a function may overwrite z0-z7 and
// every predicate (not d8-d15, the low halves of z8-z15, which it does not touch). hint #34 is
// bti c, the landing pad of an indirect call, as the loader's call and the PLT's branch are; on a
// CPU without BTI it is a nop.
//
// The resolvers, in assembly for the reasons the x86-64 block gives, take AT_HWCAP in x0 from
// glibc (with _IFUNC_ARG_HWCAP, bit 62, set where x1 points at the rest): bit 22 is SVE. Only
// where it is set is rdvl run, which gives the vector length in bytes. adrp and add form each
// address PC-relative, which needs no dynamic relocation.
__asm__(R"(
  .pushsection .text
  .arch_extension sve
  .p2align 6
  .globl arraySumSve
  .hidden arraySumSve
  .type arraySumSve, @function
arraySumSve:
  .cfi_startproc
  hint #34
  sxtw x1, w1
  mov z0.s, #0
  mov z1.s, #0
  mov z2.s, #0
  mov z3.s, #0
  ptrue p0.s
  mov x4, #0                    // ints counted
  cntw x3, all, mul #4          // a block's ints
  cmp x1, x3
  b.lt .LarraySumSveRest
  udiv w5, w1, w3               // blocks
.LarraySumSveBlock:
  ld1w {z4.s}, p0/z, [x0]
  ld1w {z5.s}, p0/z, [x0, #1, mul vl]
  ld1w {z6.s}, p0/z, [x0, #2, mul vl]
  ld1w {z7.s}, p0/z, [x0, #3, mul vl]
  add z0.s, z0.s, z4.s
  add z1.s, z1.s, z5.s
  add z2.s, z2.s, z6.s
  add z3.s, z3.s, z7.s
  addvl x0, x0, #4
  add x4, x4, x3
  subs x5, x5, #1
  b.ne .LarraySumSveBlock
.LarraySumSveRest:
  whilelt p1.s, x4, x1
  ld1w {z4.s}, p1/z, [x0]
  incw x4
  whilelt p2.s, x4, x1
  ld1w {z5.s}, p2/z, [x0, #1, mul vl]
  incw x4
  whilelt p3.s, x4, x1
  ld1w {z6.s}, p3/z, [x0, #2, mul vl]
  incw x4
  whilelt p1.s, x4, x1
  ld1w {z7.s}, p1/z, [x0, #3, mul vl]
  add z0.s, z0.s, z4.s
  add z1.s, z1.s, z5.s
  add z2.s, z2.s, z6.s
  add z3.s, z3.s, z7.s
  add z0.s, z0.s, z1.s
  add z2.s, z2.s, z3.s
  add z0.s, z0.s, z2.s
  uaddv d0, p0, z0.s
  fmov w0, s0                   // the total's low half: the sum modulo 2^32
  ret
  .cfi_endproc
  .size arraySumSve, . - arraySumSve

  .p2align 4
  .globl resolveArraySum
  .hidden resolveArraySum
  .type resolveArraySum, @function
resolveArraySum:
  .cfi_startproc
  hint #34
  adrp x1, arraySumNeon
  add x1, x1, :lo12:arraySumNeon
  tbz x0, #22, .LarraySumChosen  // no SVE
  rdvl x2, #1
  cmp x2, #16
  b.ls .LarraySumChosen          // 128-bit vectors
  adrp x1, arraySumSve
  add x1, x1, :lo12:arraySumSve
.LarraySumChosen:
  mov x0, x1
  ret
  .cfi_endproc
  .size resolveArraySum, . - resolveArraySum

  .globl resolveArraySumKernel
  .hidden resolveArraySumKernel
  .type resolveArraySumKernel, @function
resolveArraySumKernel:
  .cfi_startproc
  hint #34
  mov x9, x30                   // resolveArraySum leaves x9 alone
  .cfi_register x30, x9
  bl resolveArraySum
  mov x30, x9
  .cfi_restore x30
  adrp x1, arraySumSve
  add x1, x1, :lo12:arraySumSve
  cmp x0, x1
  adrp x0, arraySumNameNeon
  add x0, x0, :lo12:arraySumNameNeon
  adrp x1, arraySumNameSve
  add x1, x1, :lo12:arraySumNameSve
  csel x0, x1, x0, eq
  ret
  .cfi_endproc
  .size resolveArraySumKernel, . - resolveArraySumKernel
  .arch_extension nosve
)" ARRAYSUM_IFUNCS);

#elif defined(__riscv) && __riscv_xlen == 64 && (!defined(__clang__) || __clang_major__ >= 19)
// riscv64 (Debian's baseline is rv64gc, without vectors): the plain loop, and a kernel for the V
// extension, whose vectors are as long as the CPU makes them, with arraySum bound when loaded to it
// where the CPU has V. Its assembly needs `.option arch`, which GCC's assembler and Clang 19's take
// and Clang 14's to 16's refuse; with those, and with 17 and 18, which are unchecked, the build has
// the plain loop alone. As on x86-64, each kernel has arraySum's contract, starts on a 64-byte
// boundary, and has a C name for the resolver's assembly.
extern "C" [[gnu::aligned(64), gnu::used]] int arraySumScalar(const int* arr, int N) {
  return plainSum(arr, N);
}

// The V kernel is assembly, as GCC 12 compiles no vector code for RISC-V, and so that every
// compiler ships the code the proof reads. It is vector-length agnostic, in groups of four
// registers (LMUL 4), with four accumulator groups: v8, v12, v16 and v20. Blocks of four whole
// groups, loaded at the largest vl, then the fewer than four groups' worth of ints left in four
// steps without a branch, each at the vl that vsetvli gives for the ints still left (all of them,
// up to a group; four steps take all of fewer than four groups' worth, whichever vl the CPU picks
// when fewer than two groups' worth is left). Those steps leave the accumulators' lanes past vl
// undisturbed (tu): a tail-agnostic add may set them to all ones. The count is clamped at zero
// first, since vsetvli would read a negative one as a huge count. Every vector register, vl and
// vtype are the caller's to save. `.option norelax` keeps the code as written: the linker may not
// rewrite the resolvers' addresses to be formed from gp, which need not be set when they run.
// The two quoted labels are the psABI's mapping symbols, by which objdump knows that the kernel's
// instructions are V's and where the object's own instruction set resumes: GNU as writes its own,
// Clang does not, and without them binutils shows Clang's V instructions as data.
//
// The resolvers, in assembly for the reasons the x86-64 block gives, take AT_HWCAP in a0 from
// glibc, whose bit 'V' - 'A' says that the CPU has V and the kernel (Linux) saves its registers.
// They touch no memory, and form each address PC-relative (lla: auipc and addi), which needs no
// dynamic relocation. resolveArraySumKernel keeps its return address in t1, which resolveArraySum
// leaves alone, rather than on a stack.
__asm__(R"(
  .pushsection .text
  .option push
  .option arch, +v
  .option norelax
  .p2align 6
  .globl arraySumRvv
  .hidden arraySumRvv
  .type arraySumRvv, @function
  # One step of the rest: the ints left up to a group's worth, added into acc through v.
  .macro arraySumRvvStep acc, v
  vsetvli t2, a1, e32, m4, tu, ma
  vle32.v \v, (a0)
  vadd.vv \acc, \acc, \v
  sub a1, a1, t2
  slli t2, t2, 2
  add a0, a0, t2
  .endm
arraySumRvv:
"$xrv64i2p1_m2p0_a2p1_f2p2_d2p2_c2p0_v1p0":
  .cfi_startproc
  vsetvli t0, zero, e32, m4, ta, ma  # t0: a group's ints
  vmv.v.i v8, 0
  vmv.v.i v12, 0
  vmv.v.i v16, 0
  vmv.v.i v20, 0
  sgtz t2, a1
  neg t2, t2
  and a1, a1, t2                # max(N, 0)
  slli t1, t0, 2                # a block's ints, which is also a group's bytes
  bltu a1, t1, .LarraySumRvvRest
  divu a3, a1, t1               # blocks
  mul t2, a3, t1
  sub a1, a1, t2                # the ints after them
.LarraySumRvvBlock:
  vle32.v v24, (a0)
  add a2, a0, t1
  vle32.v v28, (a2)
  add a2, a2, t1
  vle32.v v0, (a2)
  add a2, a2, t1
  vle32.v v4, (a2)
  add a0, a2, t1
  vadd.vv v8, v8, v24
  vadd.vv v12, v12, v28
  vadd.vv v16, v16, v0
  vadd.vv v20, v20, v4
  addi a3, a3, -1
  bnez a3, .LarraySumRvvBlock
.LarraySumRvvRest:
  arraySumRvvStep v8, v24
  arraySumRvvStep v12, v28
  arraySumRvvStep v16, v0
  arraySumRvvStep v20, v4
  vsetvli t2, zero, e32, m4, ta, ma
  vadd.vv v8, v8, v12
  vadd.vv v16, v16, v20
  vadd.vv v8, v8, v16
  vmv.s.x v24, zero
  vredsum.vs v24, v8, v24
  vmv.x.s a0, v24               # the total, sign-extended as the ABI returns an int
  ret
  .cfi_endproc
  .size arraySumRvv, . - arraySumRvv
"$x":
  .purgem arraySumRvvStep
  .option pop
  .popsection
)");

#if defined(__GLIBC__) && !defined(__UCLIBC__)
#define ARRAYSUM_IFUNC
extern "C" [[gnu::used]] const char* arraySumNameScalar() noexcept { return "scalar"; }
extern "C" [[gnu::used]] const char* arraySumNameRvv() noexcept { return "rvv"; }

__asm__(R"(
  .pushsection .text
  .option push
  .option norelax
  .p2align 4
  .globl resolveArraySum
  .hidden resolveArraySum
  .type resolveArraySum, @function
resolveArraySum:
  .cfi_startproc
  slli a1, a0, 42               # bit 21, 'V' - 'A', to the sign
  lla a0, arraySumScalar
  bgez a1, .LarraySumChosen
  lla a0, arraySumRvv
.LarraySumChosen:
  ret
  .cfi_endproc
  .size resolveArraySum, . - resolveArraySum

  .globl resolveArraySumKernel
  .hidden resolveArraySumKernel
  .type resolveArraySumKernel, @function
resolveArraySumKernel:
  .cfi_startproc
  mv t1, ra
  .cfi_register ra, t1
  jal resolveArraySum
  mv ra, t1
  .cfi_restore ra
  lla a1, arraySumRvv
  mv a2, a0                     # the kernel arraySum is bound to
  lla a0, arraySumNameScalar
  bne a2, a1, .LarraySumNamed
  lla a0, arraySumNameRvv
.LarraySumNamed:
  ret
  .cfi_endproc
  .size resolveArraySumKernel, . - resolveArraySumKernel
  .option pop
)" ARRAYSUM_IFUNCS);

#elif defined(__riscv_vector)
// Without glibc's ifunc, the kernel the build's flags allow: with V, a jump to the V kernel (an
// alias needs a target the compiler defines).
extern "C" int arraySumRvv(const int* arr, int N) noexcept;
[[gnu::aligned(64)]] int arraySum(const int* arr, int N) noexcept { return arraySumRvv(arr, N); }
const char* arraySumKernel() noexcept { return "rvv"; }
#else
int arraySum(const int* arr, int N) noexcept __attribute__((alias("arraySumScalar")));
const char* arraySumKernel() noexcept { return "scalar"; }
#endif  // __GLIBC__

#elif defined(__ARM_NEON) || defined(__SSE2__) || defined(__VSX__) || defined(__VX__)
// Where the target's baseline has 16-byte integer vectors, the 16-byte body is arraySum itself:
// NEON (aarch64, and ARM builds with it), SSE2 (32-bit x86 built with it), VSX (ppc64le, whose
// POWER8 baseline has it) and the vector facility (s390x built for z13 or later).
// On a 64-byte boundary, as the x86-64 kernels are, so that its loops lie against cache lines as
// the compiler placed them, wherever the object puts the function.
[[gnu::aligned(64)]] int arraySum(const int* arr, int N) noexcept {
  return sum16ByteVectors(arr, N);
}
const char* arraySumKernel() noexcept {
#if defined(__ARM_NEON)
  return "neon";
#elif defined(__SSE2__)
  return "sse2";
#elif defined(__VSX__)
  return "vsx";
#else
  return "vx";
#endif
}

#else
// Elsewhere, the plain loop: there the vector body would only be split into scalar operations.
[[gnu::aligned(64)]] int arraySum(const int* arr, int N) noexcept { return plainSum(arr, N); }
const char* arraySumKernel() noexcept { return "scalar"; }
#endif

#pragma GCC visibility pop

#if !defined(ARRAYSUM_IFUNC)
// The name that C++ callers linked against version 1.0 call, the same function under a second
// symbol: here an alias; where arraySum is an ifunc, the assembly above makes it a second ifunc.
extern "C" ARRAYSUM_API ARRAYSUM_PURE int arraySumForCxx10(const int* arr, int N) noexcept
    __asm__("_Z8arraySumPKii") __attribute__((alias("arraySum")));
#endif

#if !defined(ARRAYSUM_LIBRARY)
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

int main() {
  const int intArray[] = {3, -1, 4, -2, 1};

  // std::endl flushes, so every line reaches stdout as its own write, as soon as it is complete.
  // errno is cleared first and read where the first line fails: a failed stream makes no further
  // calls, and whatever errno held before the writes is not their cause.
  errno = 0;
  int cause = 0;
  const auto endLine = [&cause] {
    std::cout << std::endl;
    if (!std::cout && cause == 0) {
      cause = errno != 0 ? errno : -1;
    }
  };
  std::cout << "Sum of integers is " << arraySum(intArray, 5);
  endLine();
  endLine();
  std::cout << "(Hint: The double array sum should approach 1.0)";
  endLine();

  // A report that never arrived must not look like success. The line is one write, so that it
  // cannot interleave with another process's output on the same stream.
  if (cause != 0) {
    const char* why = cause > 0 ? std::strerror(cause) : "the library gave no cause";
    char line[256];
    const int length = std::snprintf(line, sizeof line, "arraysum: write error: %.200s\n", why);
    std::cerr.write(line, length);
    return 1;
  }
  return 0;
}
#endif
