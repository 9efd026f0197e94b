// arraysum: totals five fixed ints with arraySum and prints a three-line report.
#include <cpuid.h>
#include <immintrin.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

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
// signed all-one or all-zero lanes.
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

// The start is aligned from this size on: a load that straddles two cache lines costs more than
// the head that aligning takes. Below it the trip counts depend on the count alone, so that the
// branch predictor learns them from one call to the next; aligned, they depend on the address too.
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

// How every kernel totals kLanes <= n <= 4 * kLanes ints into acc: up to four vectors, the
// second to fourth each behind a branch on the count, which the predictor learns. Without the
// branches, loading all four always, 17 to 32 ints measured 20 to 30% slower on Zen 4.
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
  std::size_t head = 0;
  if (n * sizeof(int) >= kAlignFromBytes) {
    head = intsToAlignment<kBytes>(arr);
    addLanesBefore<kBytes>(acc, arr, static_cast<int>(head));
  }
  const std::size_t body = n - head;
  const int* from = addBlocks<kBytes>(acc, acc1, acc2, acc3, arr + head, body / (4 * kLanes));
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

// Fewer than four ints one at a time, more in 16-byte vectors: the baseline, and how the other
// kernels take an array shorter than their own vectors.
[[gnu::always_inline]] inline int baselineSum(const int* arr, int N) {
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

// One kernel per instruction set, each with arraySum's own contract, so that arraySum can be any
// of them. Each is laid out for arrays of at least one of its vectors to run straight through:
// with the short paths first, 17 to 64 ints measured up to 30% slower on Zen 4, and by more the
// more the linker moved the code. Each reads only arr[0..N-1], so they can be tested side by side
// on any CPU that has them.
int arraySumSse2(const int* arr, int N) { return baselineSum(arr, N); }

[[gnu::target("avx2"), gnu::always_inline]] inline int total256(__m256i v) {
  const __m128i half = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return total128(reinterpret_cast<Lanes<16>>(half));
}

// AVX2 has masked loads (vpmaskmovd), but an emulator need not suppress their faults (qemu 7.2
// faults on a masked-off lane past the end of a page), so this kernel does without them.
[[gnu::target("avx2")]] int arraySumAvx2(const int* arr, int N) {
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
  return baselineSum(arr, N);
}

// Set once, while arraySum is bound; SIZE_MAX until then, and where the rule does not apply.
std::size_t arraySumAvx512NarrowFromInts = SIZE_MAX;

#define ARRAYSUM_AVX512 "avx512f,avx512vl,bmi2"

// The upper half by a zero-masked extract that keeps every lane: GCC 12's unmasked extracts warn
// that the undefined vector they start from is uninitialized.
[[gnu::target(ARRAYSUM_AVX512), gnu::always_inline]] inline int total512(const Lanes<64>& v) {
  const Lanes<32> low = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i high = _mm512_maskz_extracti64x4_epi64(0xFF, reinterpret_cast<__m512i>(v), 1);
  return total256(_mm256_add_epi32(reinterpret_cast<__m256i>(low), high));
}

// AVX-512 also takes an array of 4 to 16 ints in one load, with the lanes past its end masked
// off: the CPU reads nothing there and suppresses any fault. Arrays of
// arraySumAvx512NarrowFromInts ints and more are read in 256-bit loads, by the AVX2 kernel.
[[gnu::target(ARRAYSUM_AVX512)]] int arraySumAvx512(const int* arr, int N) {
  constexpr std::size_t kLanes = Vector<64>::kLanes;
  if (N < static_cast<int>(Vector<16>::kLanes)) [[unlikely]] {
    return fewSum(arr, N);
  }
  if (N > static_cast<int>(kLanes)) [[likely]] {
    const auto n = static_cast<std::size_t>(N);
    Lanes<64> acc{};
    if (n <= 4 * kLanes) [[likely]] {
      upToFourVectors<64>(acc, arr, n);
    } else if (n >= arraySumAvx512NarrowFromInts) {
      return arraySumAvx2(arr, N);
    } else {
      overlappingSum<64>(acc, arr, n);
    }
    return total512(acc);
  }
  const auto present = static_cast<__mmask16>(_bzhi_u32(0xFFFF, static_cast<unsigned>(N)));
  return total512(reinterpret_cast<Lanes<64>>(_mm512_maskz_loadu_epi32(present, arr)));
}

// The kernels in order of preference; arraySum is the first that the CPU runs.
enum class KernelIsa { sse2, avx2, avx512 };
struct ArraySumKernel {
  const char* name;
  KernelIsa isa;
  int (*sum)(const int* arr, int N);
};
extern const ArraySumKernel arraySumKernels[3];
const ArraySumKernel arraySumKernels[3] = {{"avx512", KernelIsa::avx512, arraySumAvx512},
                                           {"avx2", KernelIsa::avx2, arraySumAvx2},
                                           {"sse2", KernelIsa::sse2, arraySumSse2}};

// arraySum is bound to its kernel while the program is relocated, before any constructor and
// before a sanitizer runtime is ready: what runs then must not be instrumented, must not touch
// thread-local storage (so no stack protector) and must fill in the CPU model itself.
#if defined(__clang__)
// Clang 14's disable_sanitizer_instrumentation leaves the ASan, UBSan and coverage code in.
#define ARRAYSUM_BINDING_CODE \
  __attribute__((no_sanitize("address", "thread", "undefined", "coverage"), no_stack_protector))
#else
#define ARRAYSUM_BINDING_CODE \
  __attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector))
#endif

ARRAYSUM_BINDING_CODE bool cpuRuns(KernelIsa isa) {
  __builtin_cpu_init();
  switch (isa) {
    case KernelIsa::avx512:
      // It runs AVX2 code too: its reductions, and the AVX2 kernel it hands arrays to.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx2");
    case KernelIsa::avx2:
      return __builtin_cpu_supports("avx2");
    case KernelIsa::sse2:
      break;
  }
  return true;
}

ARRAYSUM_BINDING_CODE const ArraySumKernel& chooseArraySumKernel() {
  // A loop, not std::find_if: a lambda called from here would be instrumented.
  for (const ArraySumKernel& kernel : arraySumKernels) {
    // cppcheck-suppress useStlAlgorithm
    if (cpuRuns(kernel.isa)) {
      return kernel;
    }
  }
  return arraySumKernels[2];
}

// From memory, 512-bit loads read slower than 256-bit ones on a CPU whose vector datapath is 256
// bits wide (AMD reports it in CPUID 0x8000001A, EAX bit 2): on Zen 4 by up to a quarter, while
// from its caches they are as fast or faster. So on such CPUs the AVX-512 kernel reads arrays
// at least as large as the largest cache the CPU reports (CPUID 0x8000001D, valid where the
// topology extensions are) in 256-bit loads, and everywhere else in 512-bit ones throughout.
ARRAYSUM_BINDING_CODE std::size_t narrowLoadsFromInts() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  constexpr unsigned kFeatureLeaf = 0x80000001;
  constexpr unsigned kTopologyExtensions = 1U << 22;
  constexpr unsigned kCacheLeaf = 0x8000001D;
  constexpr unsigned kDatapathLeaf = 0x8000001A;
  constexpr unsigned kDatapath256 = 1U << 2;
  __cpuid(0x80000000, eax, ebx, ecx, edx);
  if (eax < kCacheLeaf) {
    return SIZE_MAX;
  }
  __cpuid(kFeatureLeaf, eax, ebx, ecx, edx);
  if ((ecx & kTopologyExtensions) == 0) {
    return SIZE_MAX;
  }
  __cpuid(kDatapathLeaf, eax, ebx, ecx, edx);
  if ((eax & kDatapath256) == 0) {
    return SIZE_MAX;
  }
  // Each cache's size is ways x partitions x line size x sets; a cache type of 0 ends the list.
  std::size_t largest = 0;
  for (unsigned subleaf = 0; subleaf < 8; ++subleaf) {
    __cpuid_count(kCacheLeaf, subleaf, eax, ebx, ecx, edx);
    if ((eax & 0x1FU) == 0) {
      break;
    }
    const std::size_t bytes = std::size_t{(ebx >> 22) + 1} * (((ebx >> 12) & 0x3FFU) + 1) *
                              ((ebx & 0xFFFU) + 1) * (std::size_t{ecx} + 1);
    largest = bytes > largest ? bytes : largest;
  }
  return largest == 0 ? SIZE_MAX : largest / sizeof(int);
}

using Kernel = int (*)(const int*, int);

// arraySum is an ifunc: while the program is relocated, resolveArraySum is called once and the
// kernel it returns is written into arraySum's GOT entry, which then becomes read-only. A call
// costs the one indirect jump through that entry beyond the kernel's own code; a wrapper that
// summed one to three ints in place and then jumped on measured about 1 ns more per call from 7
// ints up on Zen 4, and saved nothing below 4. Clang finds an ifunc's resolver only by
// an unmangled name of external linkage.
extern "C" ARRAYSUM_BINDING_CODE Kernel resolveArraySum() {
  const ArraySumKernel& kernel = chooseArraySumKernel();
  if (kernel.isa == KernelIsa::avx512) {
    arraySumAvx512NarrowFromInts = narrowLoadsFromInts();
  }
  return kernel.sum;
}

int arraySum(const int* arr, int N) __attribute__((ifunc("resolveArraySum")));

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

  // A report that never arrived must not look like success.
  if (cause != 0) {
    const std::string why = cause > 0 ? std::strerror(cause) : "the library gave no cause";
    std::cerr << "arraysum: write error: " + why + "\n";
    return 1;
  }
  return 0;
}
