// arraysum: totals five fixed ints with arraySum and prints a three-line report.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// arraySum is the one symbol a shared object built from this file exports besides main.
// Everything it is made of is hidden: called and addressed directly, never through the PLT or the
// GOT, so that nothing another object defines can interpose on it and arraySum's binding, which
// runs while the object is relocated, depends on no relocation that may not have been applied yet.
#pragma GCC visibility push(hidden)

// The total wraps modulo 2^32. A signed accumulator would make that overflow undefined, so every
// sum is kept unsigned (defined to wrap) and converted back once; that conversion is modular in
// C++20. Counts are size_t inside, so no index arithmetic can overflow near INT_MAX.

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
template <std::size_t kBytes>
struct Vector {
  typedef unsigned Lanes __attribute__((vector_size(kBytes)));
  typedef int Indexes __attribute__((vector_size(kBytes)));
  static constexpr std::size_t kLanes = kBytes / sizeof(int);
};
template <std::size_t kBytes>
using Lanes = typename Vector<kBytes>::Lanes;

// The helpers below are always inlined into a kernel compiled for the instruction set that kBytes
// needs. They take and give vectors by reference: Clang rejects a vector wider than the baseline's
// passed by value to a function compiled without the instruction set it needs, and GCC warns that
// the ABI changes. For the same reason, what only one instruction set can do is written in helpers
// that carry its target attribute, next to its kernel.

template <std::size_t kBytes>
[[gnu::always_inline]] inline void loadVector(Lanes<kBytes>& v, const int* arr) {
  std::memcpy(&v, arr, sizeof v);  // an unaligned load, without breaking aliasing rules
}

// Lane numbers 0, 1, 2, ..., to build masks from by one comparison.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void laneNumbers(typename Vector<kBytes>::Indexes& index) {
  constexpr int kLaneNumbers[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static_assert(sizeof kLaneNumbers >= kBytes);
  std::memcpy(&index, kLaneNumbers, sizeof index);
}

// Adds to acc the lanes of the vector at arr whose lane number satisfies keep, all-one lanes from
// a comparison of laneNumbers. AVX-512 adds under a mask register; narrower vectors have none, and
// clearing the lanes is cheaper than a blend.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void addLanesWhere(Lanes<kBytes>& acc, const int* arr,
                                                 const typename Vector<kBytes>::Indexes& keep) {
  Lanes<kBytes> v;
  loadVector<kBytes>(v, arr);
  if constexpr (kBytes == 64) {
    acc = keep != 0 ? acc + v : acc;
  } else {
    acc += v & reinterpret_cast<Lanes<kBytes>>(keep);
  }
}

// Adds the vector at arr to acc, without its lanes before `first`.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void addLanesFrom(Lanes<kBytes>& acc, const int* arr, int first) {
  typename Vector<kBytes>::Indexes index;
  laneNumbers<kBytes>(index);
  addLanesWhere<kBytes>(acc, arr, index > first - 1);
}

// Adds the vector at arr to acc, without its lanes from `count` on.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void addLanesBefore(Lanes<kBytes>& acc, const int* arr, int count) {
  typename Vector<kBytes>::Indexes index;
  laneNumbers<kBytes>(index);
  addLanesWhere<kBytes>(acc, arr, index < count);
}

// The one loop for every instruction set: blocks of four whole vectors from `from`, into four
// accumulators, so that four loads and adds are in flight at once. Returns where it stopped.
template <std::size_t kBytes>
[[gnu::always_inline]] inline const int* addBlocks(Lanes<kBytes>& acc0, Lanes<kBytes>& acc1,
                                                   Lanes<kBytes>& acc2, Lanes<kBytes>& acc3,
                                                   const int* from, std::size_t blocks) {
  constexpr std::size_t kLanes = Vector<kBytes>::kLanes;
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

// AVX2 and AVX-512 align the start from this size on: a load that straddles two cache lines costs
// more than the head that aligning takes. Below it the trip counts depend on the count alone, so
// that the branch predictor learns them from one call to the next; aligned, they depend on the
// address too. (16-byte vectors always start aligned; see overlappingSum.)
constexpr std::size_t kAlignFromBytes = 1024;

// The ints from arr up to the next kBytes boundary, none if arr is on one.
template <std::size_t kBytes>
[[gnu::always_inline]] inline std::size_t intsToAlignment(const int* arr) {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(arr);
  return (kBytes - address % kBytes) % kBytes / sizeof(int);
}

// Adds vector j of the array to acc: the one at int j * kLanes, or, where that would run past the
// array's last vector (at int last), that one, with the lanes before int j * kLanes left out.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void addVectorOrLast(Lanes<kBytes>& acc, const int* arr,
                                                   std::size_t j, std::size_t last) {
  constexpr std::size_t kLanes = Vector<kBytes>::kLanes;
  const std::size_t start = j * kLanes < last ? j * kLanes : last;
  addLanesFrom<kBytes>(acc, arr + start, static_cast<int>(j * kLanes - start));
}

// How every kernel totals kLanes <= n <= 4 * kLanes ints into acc: up to four vectors, the first
// two always (the second may be the first again, with every lane cleared), the third and fourth
// each behind a branch on the count, which the predictor learns. Without those branches, loading
// all four always, 17 to 32 ints measured 20 to 30% slower on Zen 4.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void upToFourVectors(Lanes<kBytes>& acc, const int* arr,
                                                   std::size_t n) {
  constexpr std::size_t kLanes = Vector<kBytes>::kLanes;
  Lanes<kBytes> acc1{};
  Lanes<kBytes> acc2{};
  Lanes<kBytes> acc3{};
  Lanes<kBytes> v;
  loadVector<kBytes>(v, arr);
  acc += v;
  const std::size_t last = n - kLanes;
  addVectorOrLast<kBytes>(acc1, arr, 1, last);
  if (n > 2 * kLanes) {
    addVectorOrLast<kBytes>(acc2, arr, 2, last);
    if (n > 3 * kLanes) {
      addVectorOrLast<kBytes>(acc3, arr, 3, last);
    }
  }
  acc += acc1;
  acc2 += acc3;
  acc += acc2;
}

// How every kernel totals n >= kLanes ints into acc: blocks, then zero to three whole vectors,
// then the array's last vector without the lanes counted already, so that every load lies inside
// arr[0..n-1] and none needs a mask. An aligned start takes the first vector without its lanes
// from the first aligned address on. The short loop after the blocks costs a branch whose count
// the predictor learns; four masked loads instead, without a branch, measured slower.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void overlappingSum(Lanes<kBytes>& acc, const int* arr,
                                                  std::size_t n) {
  constexpr std::size_t kLanes = Vector<kBytes>::kLanes;
  Lanes<kBytes> acc1{};
  Lanes<kBytes> acc2{};
  Lanes<kBytes> acc3{};
  // An SSE add takes its operand straight from memory only from an address known to be aligned
  // (a VEX add takes any), so 16-byte vectors always start aligned: then each of a block's loads
  // and adds is one instruction, not a load and an add.
  const bool alignStart = kBytes == 16 || n * sizeof(int) >= kAlignFromBytes;
  std::size_t head = 0;
  if (alignStart) {
    head = intsToAlignment<kBytes>(arr);
    addLanesBefore<kBytes>(acc, arr, static_cast<int>(head));
  }
  const std::size_t body = n - head;
  const int* from = addBlocks<kBytes>(
      acc, acc1, acc2, acc3,
      kBytes == 16 ? static_cast<const int*>(__builtin_assume_aligned(arr + head, kBytes))
                   : arr + head,
      body / (4 * kLanes));
  Lanes<kBytes> v;
  for (std::size_t vectors = body / kLanes % 4; vectors != 0; --vectors, from += kLanes) {
    loadVector<kBytes>(v, from);
    acc1 += v;
  }
  addLanesFrom<kBytes>(acc2, arr + n - kLanes, static_cast<int>(kLanes - body % kLanes));
  acc += acc1;
  acc2 += acc3;
  acc += acc2;
}

[[gnu::always_inline]] inline int total128(const Lanes<16>& v) {
  Lanes<16> s = v + __builtin_shufflevector(v, v, 2, 3, 0, 1);
  s += __builtin_shufflevector(s, s, 1, 0, 3, 2);
  return static_cast<int>(s[0]);
}

// Fewer than four ints one at a time, more in 16-byte vectors: the portable kernel, and how the
// wider ones take an array shorter than their own vectors.
[[gnu::always_inline]] inline int sum16ByteVectors(const int* arr, int N) {
  if (N >= static_cast<int>(Vector<16>::kLanes)) [[likely]] {
    const auto n = static_cast<std::size_t>(N);
    Lanes<16> acc{};
    if (n <= 4 * Vector<16>::kLanes) [[likely]] {
      upToFourVectors<16>(acc, arr, n);
    } else {
      overlappingSum<16>(acc, arr, n);
    }
    return total128(acc);
  }
  return fewSum(arr, N);
}

#if defined(__x86_64__)
// x86-64: one kernel per instruction set, and arraySum bound at start-up to the best the CPU runs.

// Each kernel has arraySum's own contract, so that arraySum can be any of them, and reads only
// arr[0..N-1], so that all of them can be tested side by side on any CPU that runs them. Each
// starts on a 64-byte boundary, so that where its loops fall against cache lines is fixed by the
// compiler, not by where the linker happens to put it, and the project's own build aligns loops
// to 64 bytes (-falign-loops=64), so that each block loop lies in one line: the same loop
// straddling a 64-byte line measured 5 to 9% slower at 256 to 4Ki ints on an Intel Xeon (family
// 6, model 207).
#define ARRAYSUM_KERNEL gnu::aligned(64)

[[ARRAYSUM_KERNEL]] int arraySumSse2(const int* arr, int N) { return sum16ByteVectors(arr, N); }

[[gnu::target("avx2"), gnu::always_inline]] inline int total256(__m256i v) {
  const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return total128(reinterpret_cast<Lanes<16>>(half));
}

// AVX2 has masked loads (vpmaskmovd), but an emulator need not suppress their faults (qemu 7.2
// faults on a masked-off lane past the end of a page), so this kernel does without them.
[[ARRAYSUM_KERNEL, gnu::target("avx2")]] int arraySumAvx2(const int* arr, int N) {
  if (N >= static_cast<int>(Vector<32>::kLanes)) [[likely]] {
    const auto n = static_cast<std::size_t>(N);
    Lanes<32> acc{};
    if (n <= 4 * Vector<32>::kLanes) [[likely]] {
      upToFourVectors<32>(acc, arr, n);
    } else {
      overlappingSum<32>(acc, arr, n);
    }
    return total256(reinterpret_cast<__m256i>(acc));
  }
  return sum16ByteVectors(arr, N);
}

#define ARRAYSUM_AVX512 "avx512f,avx512vl,bmi2"

// The upper half by a zero-masked extract that keeps every lane: GCC 12's unmasked extracts warn
// that the undefined vector they start from is uninitialized.
[[gnu::target(ARRAYSUM_AVX512), gnu::always_inline]] inline int total512(const Lanes<64>& v) {
  const Lanes<32> low = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i high = _mm512_maskz_extracti64x4_epi64(0xFF, reinterpret_cast<__m512i>(v), 1);
  return total256(_mm256_add_epi32(reinterpret_cast<__m256i>(low), high));
}

// From memory, 512-bit loads read slower than 256-bit ones on a CPU whose vector datapath is 256
// bits wide (AMD's FP256, CPUID 0x8000001A EAX bit 2): by 13 to 20% on Zen 4 (doc/benchmarks.md),
// while from its caches they are as fast or faster. So on such a CPU arrays too large for its
// caches are read in 256-bit loads. Too large means at least 32 MiB, 8Mi ints: the largest cache
// of the Zen 4 it was tuned on, the L3 that its eight cores share. It is a constant because a
// bound read from the CPU at start-up would reach the kernel only through writable global data.
extern const std::size_t arraySumFp256NarrowFromInts;
const std::size_t arraySumFp256NarrowFromInts = (std::size_t{32} << 20) / sizeof(int);

// AVX-512 also takes an array of 4 to 16 ints in one load, with the lanes past its end masked
// off: the CPU reads nothing there and suppresses any fault. With kNarrowFromMemory, arrays of
// arraySumFp256NarrowFromInts ints and more go to the AVX2 kernel.
template <bool kNarrowFromMemory>
[[gnu::target(ARRAYSUM_AVX512), gnu::always_inline]] inline int sum64ByteVectors(const int* arr,
                                                                                 int N) {
  constexpr std::size_t kLanes = Vector<64>::kLanes;
  if (N < static_cast<int>(Vector<16>::kLanes)) [[unlikely]] {
    return fewSum(arr, N);
  }
  if (N > static_cast<int>(kLanes)) [[likely]] {
    const auto n = static_cast<std::size_t>(N);
    Lanes<64> acc{};
    if (n <= 4 * kLanes) [[likely]] {
      upToFourVectors<64>(acc, arr, n);
    } else if (kNarrowFromMemory && n >= arraySumFp256NarrowFromInts) {
      return arraySumAvx2(arr, N);
    } else {
      overlappingSum<64>(acc, arr, n);
    }
    return total512(acc);
  }
  const auto present = static_cast<__mmask16>(_bzhi_u32(0xFFFF, static_cast<unsigned>(N)));
  return total512(reinterpret_cast<Lanes<64>>(_mm512_maskz_loadu_epi32(present, arr)));
}

[[ARRAYSUM_KERNEL, gnu::target(ARRAYSUM_AVX512)]] int arraySumAvx512(const int* arr, int N) {
  return sum64ByteVectors<false>(arr, N);
}

[[ARRAYSUM_KERNEL, gnu::target(ARRAYSUM_AVX512)]] int arraySumAvx512Fp256(const int* arr, int N) {
  return sum64ByteVectors<true>(arr, N);
}

// A table entry rather than a kernel alone: the tests, the benchmark and the fuzz target walk the
// same table the binding chooses from, each entry with its name and what it needs of the CPU.
enum class KernelIsa { sse2, avx2, avx512 };
struct ArraySumKernel {
  const char* name;
  KernelIsa isa;   // what the CPU must run
  bool fp256Only;  // chosen only where the CPU reports a 256-bit vector datapath
  int (*sum)(const int* arr, int N);
};

// The kernels in order of preference; arraySum is the first that suits the CPU. Its pointers are
// to hidden functions, so in a shared object they need only relative relocations, which the
// loader applies before it binds any symbol.
extern const ArraySumKernel arraySumKernels[4];
[[gnu::used]] const ArraySumKernel arraySumKernels[4] = {
    {"avx512fp256", KernelIsa::avx512, true, arraySumAvx512Fp256},
    {"avx512", KernelIsa::avx512, false, arraySumAvx512},
    {"avx2", KernelIsa::avx2, false, arraySumAvx2},
    {"sse2", KernelIsa::sse2, false, arraySumSse2}};

// arraySum is bound to its kernel while the object is relocated: before any constructor, before a
// sanitizer runtime is ready, and in a shared object before its other symbols are bound. So what
// runs then is not instrumented, touches no thread-local storage (so no stack protector), calls
// nothing outside this file and reads the CPU with the cpuid instruction itself.
#if defined(__clang__)
// Clang 14's disable_sanitizer_instrumentation leaves the ASan, UBSan and coverage code in.
#define ARRAYSUM_BINDING_CODE \
  __attribute__((no_sanitize("address", "thread", "undefined", "coverage"), no_stack_protector))
#else
#define ARRAYSUM_BINDING_CODE \
  __attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector))
#endif

// The instruction sets a kernel may use here, one bit per KernelIsa: where the CPU has the
// instructions and the OS saves their registers (XCR0's SSE and AVX state, and for AVX-512 also the
// mask and upper ZMM state). Read once per choice: in a virtual machine every cpuid is a trap.
ARRAYSUM_BINDING_CODE unsigned runnableIsas() {
  // Constants, not a helper: at -O0 a helper would be a call, and instrumented.
  constexpr unsigned kSse2Bit = 1U << static_cast<unsigned>(KernelIsa::sse2);
  constexpr unsigned kAvx2Bit = 1U << static_cast<unsigned>(KernelIsa::avx2);
  constexpr unsigned kAvx512Bit = 1U << static_cast<unsigned>(KernelIsa::avx512);
  unsigned runnable = kSse2Bit;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  if (eax < 7) {
    return runnable;
  }
  __cpuid(1, eax, ebx, ecx, edx);
  constexpr unsigned kOsxsave = 1U << 27;
  if ((ecx & kOsxsave) == 0) {
    return runnable;
  }
  unsigned xcr0 = 0;
  unsigned xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  constexpr unsigned kAvxState = 0x6;
  constexpr unsigned kAvx512State = 0xE6;
  constexpr unsigned kAvx2 = 1U << 5;
  // The AVX-512 kernel runs AVX2 code too: its reductions, and the AVX2 kernel it hands arrays to.
  constexpr unsigned kAvx512 = kAvx2 | 1U << 8 | 1U << 16 | 1U << 31;  // with BMI2, F and VL
  if ((xcr0 & kAvxState) == kAvxState && (ebx & kAvx2) == kAvx2) {
    runnable |= kAvx2Bit;
  }
  if ((xcr0 & kAvx512State) == kAvx512State && (ebx & kAvx512) == kAvx512) {
    runnable |= kAvx512Bit;
  }
  return runnable;
}

ARRAYSUM_BINDING_CODE bool cpuRuns(KernelIsa isa) {
  return (runnableIsas() >> static_cast<unsigned>(isa) & 1U) != 0;
}

ARRAYSUM_BINDING_CODE bool cpuReportsFp256() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  constexpr unsigned kDatapathLeaf = 0x8000001A;
  constexpr unsigned kFp256 = 1U << 2;
  __cpuid(0x80000000, eax, ebx, ecx, edx);
  if (eax < kDatapathLeaf) {
    return false;
  }
  __cpuid(kDatapathLeaf, eax, ebx, ecx, edx);
  return (eax & kFp256) != 0;
}

ARRAYSUM_BINDING_CODE const ArraySumKernel& chooseArraySumKernel() {
  const unsigned runnable = runnableIsas();
  const bool fp256 = cpuReportsFp256();
  // A loop, not std::find_if: a lambda called from here would be instrumented.
  for (const ArraySumKernel& kernel : arraySumKernels) {
    // cppcheck-suppress useStlAlgorithm
    if ((runnable >> static_cast<unsigned>(kernel.isa) & 1U) != 0 && (!kernel.fp256Only || fp256)) {
      return kernel;
    }
  }
  return arraySumKernels[3];
}

using Kernel = int (*)(const int*, int);

// arraySum is an ifunc: the loader calls resolveArraySum and writes the kernel it returns into
// arraySum's GOT entry, which then becomes read-only. A call costs the one indirect jump through
// that entry beyond the kernel's own code; a wrapper that sums one to three ints in place and
// then jumps on measures about 1 ns more per call from 7 ints up on Zen 4, and saves nothing
// below 4. In a shared object the loader may call the resolver more than once, so it writes
// nothing. Clang finds an ifunc's resolver only by an unmangled name of external linkage.
extern "C" [[gnu::used]] ARRAYSUM_BINDING_CODE Kernel resolveArraySum() {
  return chooseArraySumKernel().sum;
}

#pragma GCC visibility pop
int arraySum(const int* arr, int N) __attribute__((ifunc("resolveArraySum")));

#elif defined(__ARM_NEON)
// Where NEON is baseline (aarch64, and ARM builds with it), the 16-byte body is arraySum itself.
#pragma GCC visibility pop
int arraySum(const int* arr, int N) { return sum16ByteVectors(arr, N); }

#else
// A target whose baseline has no vector unit gets the plain loop: the vector body would only be
// split into scalar operations there.
#pragma GCC visibility pop
int arraySum(const int* arr, int N) {
  unsigned sum = 0;
  for (int i = 0; i < N; ++i) {
    sum += static_cast<unsigned>(arr[i]);
  }
  return static_cast<int>(sum);
}
#endif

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
