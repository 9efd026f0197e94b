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

[[gnu::always_inline]] inline unsigned scalarSum(const int* arr, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += static_cast<unsigned>(arr[i]);
  }
  return sum;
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
// the ABI changes.

template <std::size_t kBytes>
[[gnu::always_inline]] inline void loadVector(Lanes<kBytes>& v, const int* arr) {
  std::memcpy(&v, arr, sizeof v);  // an unaligned load, without breaking aliasing rules
}

template <std::size_t kBytes>
[[gnu::always_inline]] inline unsigned laneTotal(const Lanes<kBytes>& v) {
  if constexpr (kBytes == 64) {
    const Lanes<32> half = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
                           __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
    return laneTotal<32>(half);
  } else if constexpr (kBytes == 32) {
    const Lanes<16> half =
        __builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7);
    return laneTotal<16>(half);
  } else {
    Lanes<16> s = v + __builtin_shufflevector(v, v, 2, 3, 0, 1);
    s += __builtin_shufflevector(s, s, 1, 0, 3, 2);
    return s[0];
  }
}

// The lanes of the vector at arr from lane `first` on, the others cleared: a compare and an AND,
// for instruction sets without masked loads.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void lanesFrom(Lanes<kBytes>& v, const int* arr, int first) {
  constexpr int kLaneNumbers[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  typename Vector<kBytes>::Indexes index;
  std::memcpy(&index, kLaneNumbers, sizeof index);
  loadVector<kBytes>(v, arr);
  v &= reinterpret_cast<Lanes<kBytes>>(index > first - 1);
}

// The lanes of the vector at arr before lane `count`, the others cleared.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void lanesBefore(Lanes<kBytes>& v, const int* arr, int count) {
  constexpr int kLaneNumbers[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  typename Vector<kBytes>::Indexes index;
  std::memcpy(&index, kLaneNumbers, sizeof index);
  loadVector<kBytes>(v, arr);
  v &= reinterpret_cast<Lanes<kBytes>>(index < count);
}

// The one loop for every instruction set: adds `vectors` whole vectors from `from` to acc, four
// at a time into four accumulators, so that four loads and adds are in flight at once, then the
// last zero to three one at a time.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void addWholeVectors(Lanes<kBytes>& acc, const int* from,
                                                   std::size_t vectors) {
  constexpr std::size_t kLanes = Vector<kBytes>::kLanes;
  Lanes<kBytes> acc1{};
  Lanes<kBytes> acc2{};
  Lanes<kBytes> acc3{};
  Lanes<kBytes> v;
  for (; vectors >= 4; vectors -= 4, from += 4 * kLanes) {
    loadVector<kBytes>(v, from);
    acc += v;
    loadVector<kBytes>(v, from + kLanes);
    acc1 += v;
    loadVector<kBytes>(v, from + 2 * kLanes);
    acc2 += v;
    loadVector<kBytes>(v, from + 3 * kLanes);
    acc3 += v;
  }
  for (; vectors != 0; --vectors, from += kLanes) {
    loadVector<kBytes>(v, from);
    acc1 += v;
  }
  acc += acc1;
  acc2 += acc3;
  acc += acc2;
}

// From this size on, the start is aligned: a load that straddles two cache lines costs more than
// the head that aligning takes. Below it the trip counts depend on the count alone, so that the
// branch predictor learns them; aligned, they depend on the address as well.
constexpr std::size_t kAlignFromBytes = 1024;

// The ints after the last 64-byte boundary before arr, as a lane count in a vector of kBytes.
template <std::size_t kBytes>
[[gnu::always_inline]] inline std::size_t intsToAlignment(const int* arr) {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(arr);
  return (kBytes - address % kBytes) % kBytes / sizeof(int);
}

// How SSE2 and AVX2 total n >= kLanes ints without masked loads: whole vectors, then the array's
// last vector with the lanes counted already cleared, so every load lies inside arr[0..n-1]. An
// aligned start takes the first vector with the lanes from the first aligned address on cleared.
template <std::size_t kBytes>
[[gnu::always_inline]] inline int overlappingSum(const int* arr, std::size_t n) {
  constexpr std::size_t kLanes = Vector<kBytes>::kLanes;
  Lanes<kBytes> acc{};
  std::size_t head = 0;
  if (n * sizeof(int) >= kAlignFromBytes) {
    head = intsToAlignment<kBytes>(arr);
    lanesBefore<kBytes>(acc, arr, static_cast<int>(head));
  }
  const std::size_t body = n - head;
  addWholeVectors<kBytes>(acc, arr + head, body / kLanes);
  Lanes<kBytes> last;
  lanesFrom<kBytes>(last, arr + n - kLanes, static_cast<int>(kLanes - body % kLanes));
  acc += last;
  return static_cast<int>(laneTotal<kBytes>(acc));
}

// Fewer than four ints one at a time, more in 16-byte vectors: the baseline, and how the AVX2
// kernel takes an array shorter than its own vectors.
[[gnu::always_inline]] inline int baselineSum(const int* arr, int N) {
  if (N < static_cast<int>(Vector<16>::kLanes)) {
    return N > 0 ? static_cast<int>(scalarSum(arr, static_cast<std::size_t>(N))) : 0;
  }
  return overlappingSum<16>(arr, static_cast<std::size_t>(N));
}

// One kernel per instruction set, each with arraySum's own contract, so that arraySum can be any
// of them. Each reads only arr[0..N-1], so they can be tested side by side on any CPU that has
// them.
int arraySumSse2(const int* arr, int N) { return baselineSum(arr, N); }

// AVX2 has masked loads (vpmaskmovd), but an emulator need not suppress their faults (qemu 7.2
// faults on a masked-off lane past the end of a page), so this kernel does without them.
[[gnu::target("avx2")]] int arraySumAvx2(const int* arr, int N) {
  if (N < static_cast<int>(Vector<32>::kLanes)) {
    return baselineSum(arr, N);
  }
  return overlappingSum<32>(arr, static_cast<std::size_t>(N));
}

// Set once, while arraySum is bound; until then, and where the rule does not apply, never.
std::size_t arraySumAvx512NarrowFromInts = SIZE_MAX;

// AVX-512 masks the lanes past the array's end off its loads, and the CPU suppresses their faults:
// the head before the first aligned address and the tail after the last whole vector take one
// masked load each, and an array of up to 16 ints takes one in all. Arrays of
// arraySumAvx512NarrowFromInts ints and more are read in 256-bit loads, by the AVX2 kernel.
[[gnu::target("avx512f,avx512vl,bmi2")]] int arraySumAvx512(const int* arr, int N) {
  constexpr std::size_t kLanes = Vector<64>::kLanes;
  constexpr unsigned kAllLanes = (1U << kLanes) - 1;
  if (N <= static_cast<int>(kLanes)) {
    const auto present = static_cast<__mmask16>(_bzhi_u32(kAllLanes, N > 0 ? static_cast<unsigned>(N) : 0U));
    const auto v = reinterpret_cast<Lanes<64>>(_mm512_maskz_loadu_epi32(present, arr));
    return static_cast<int>(laneTotal<64>(v));
  }
  const auto n = static_cast<std::size_t>(N);
  if (n >= arraySumAvx512NarrowFromInts) {
    return arraySumAvx2(arr, N);
  }
  const std::size_t head = n * sizeof(int) >= kAlignFromBytes ? intsToAlignment<64>(arr) : 0;
  const auto headLanes = static_cast<__mmask16>(_bzhi_u32(kAllLanes, static_cast<unsigned>(head)));
  auto acc = reinterpret_cast<Lanes<64>>(_mm512_maskz_loadu_epi32(headLanes, arr));
  const std::size_t body = n - head;
  const std::size_t whole = body / kLanes;
  addWholeVectors<64>(acc, arr + head, whole);
  const auto tailLanes =
      static_cast<__mmask16>(_bzhi_u32(kAllLanes, static_cast<unsigned>(body % kLanes)));
  acc += reinterpret_cast<Lanes<64>>(
      _mm512_maskz_loadu_epi32(tailLanes, arr + head + whole * kLanes));
  return static_cast<int>(laneTotal<64>(acc));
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
#define ARRAYSUM_BINDING_CODE                                                         \
  __attribute__((disable_sanitizer_instrumentation, no_sanitize("coverage"), \
                 no_stack_protector))
#else
#define ARRAYSUM_BINDING_CODE \
  __attribute__((no_sanitize("address", "thread", "undefined"), no_stack_protector))
#endif

ARRAYSUM_BINDING_CODE bool cpuRuns(KernelIsa isa) {
  __builtin_cpu_init();
  switch (isa) {
    case KernelIsa::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("bmi2");
    case KernelIsa::avx2:
      return __builtin_cpu_supports("avx2");
    case KernelIsa::sse2:
      break;
  }
  return true;
}

ARRAYSUM_BINDING_CODE const ArraySumKernel& chooseArraySumKernel() {
  for (const ArraySumKernel& kernel : arraySumKernels) {
    if (cpuRuns(kernel.isa)) {
      return kernel;
    }
  }
  return arraySumKernels[2];
}

// From memory, 512-bit loads read slower than 256-bit ones on a CPU whose vector datapath is 256
// bits wide (AMD reports it in CPUID 0x8000001A, EAX bit 2): measured, 15 to 25% on Zen 4, while
// from its caches they are as fast or faster. So the AVX-512 kernel switches to 256-bit loads at
// arrays larger than the largest cache the CPU reports, and only on such CPUs.
ARRAYSUM_BINDING_CODE std::size_t narrowLoadsFromInts() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  constexpr unsigned kCacheLeaf = 0x8000001D;
  constexpr unsigned kDatapathLeaf = 0x8000001A;
  __cpuid(0x80000000, eax, ebx, ecx, edx);
  if (eax < kCacheLeaf) {
    return SIZE_MAX;
  }
  __cpuid(kDatapathLeaf, eax, ebx, ecx, edx);
  if ((eax & 4U) == 0) {
    return SIZE_MAX;
  }
  // Each cache level's size is ways x partitions x line size x sets; type 0 ends the list.
  std::size_t largest = 0;
  for (unsigned level = 0; level < 8; ++level) {
    __cpuid_count(kCacheLeaf, level, eax, ebx, ecx, edx);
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

// An ifunc resolver: arraySum's one slot, a GOT entry that is read-only once relocation is done,
// holds the chosen kernel, so that a call costs one indirect jump beyond the kernel's own, and
// no call from another file's static constructor can come too early.
extern "C" {
ARRAYSUM_BINDING_CODE static Kernel resolveArraySum() {
  const ArraySumKernel& kernel = chooseArraySumKernel();
  if (kernel.isa == KernelIsa::avx512) {
    arraySumAvx512NarrowFromInts = narrowLoadsFromInts();
  }
  return kernel.sum;
}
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
