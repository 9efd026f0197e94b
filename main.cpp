// arraysum: totals five fixed ints with arraySum and prints a three-line report.
#include <immintrin.h>

#include <atomic>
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

// A vector of kBytes / 4 lanes, read straight out of int arrays (hence may_alias). Lanes are
// unsigned so that they wrap; a lane comparison yields signed all-one or all-zero lanes.
template <std::size_t kBytes>
struct Vector {
  typedef unsigned Lanes __attribute__((vector_size(kBytes), may_alias));
  typedef int Indexes __attribute__((vector_size(kBytes)));
  static constexpr std::size_t kLanes = kBytes / sizeof(int);
};
template <std::size_t kBytes>
using Lanes = typename Vector<kBytes>::Lanes;

// The helpers take and give vectors by reference: a vector passed by value to a function without
// AVX would change the ABI, and GCC warns of it even where the call is always inlined.
template <std::size_t kBytes>
[[gnu::always_inline]] inline unsigned laneTotal(const Lanes<kBytes>& v) {
  if constexpr (kBytes > 16) {
    Lanes<kBytes / 2> low;
    Lanes<kBytes / 2> high;
    std::memcpy(&low, &v, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&v) + sizeof low, sizeof high);
    low += high;
    return laneTotal<kBytes / 2>(low);
  } else {
    Lanes<16> s = v + __builtin_shufflevector(v, v, 2, 3, 0, 1);
    s += __builtin_shufflevector(s, s, 1, 0, 3, 2);
    return s[0];
  }
}

template <std::size_t kBytes>
[[gnu::always_inline]] inline void loadVector(Lanes<kBytes>& v, const int* arr) {
  std::memcpy(&v, arr, sizeof v);
}

// Lane numbers 0, 1, 2, ... plus offset, for masks built by one comparison with a count.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void laneIndexes(typename Vector<kBytes>::Indexes& index,
                                               int offset) {
  constexpr int kLaneIndexes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  static_assert(sizeof kLaneIndexes >= kBytes);
  std::memcpy(&index, kLaneIndexes, sizeof index);
  index += offset;
}

// Adds the vector at arr to acc, but only the lanes whose index plus laneOffset is at least first:
// the others are counted by another load, or were already.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void addLanesFrom(Lanes<kBytes>& acc, const int* arr, int first,
                                                int laneOffset) {
  typename Vector<kBytes>::Indexes index;
  laneIndexes<kBytes>(index, laneOffset);
  Lanes<kBytes> v;
  loadVector<kBytes>(v, arr);
  if constexpr (kBytes == 64) {
    // AVX-512 adds under a mask register.
    acc = index >= first ? acc + v : acc;
  } else {
    // Narrower vectors have no mask registers, and clearing lanes is cheaper than a blend.
    acc += v & reinterpret_cast<Lanes<kBytes>>(index >= first);
  }
}

// Adds the first count lanes of the vector at arr to acc; the others are read again later.
template <std::size_t kBytes>
[[gnu::always_inline]] inline void addLanesBefore(Lanes<kBytes>& acc, const int* arr, int count) {
  typename Vector<kBytes>::Indexes index;
  laneIndexes<kBytes>(index, 0);
  Lanes<kBytes> v;
  loadVector<kBytes>(v, arr);
  acc += v & reinterpret_cast<Lanes<kBytes>>(index < count);
}

template <std::size_t kBytes>
[[gnu::always_inline]] inline void addVector(Lanes<kBytes>& acc, const int* arr) {
  Lanes<kBytes> v;
  loadVector<kBytes>(v, arr);
  acc += v;
}

// Aligning the start costs a masked load of the first vector, and it makes the trip counts depend
// on the address, which the branch predictor cannot learn from one call to the next. It pays once
// unaligned loads, each of which may straddle two cache lines, would cost more than that: for
// every width, somewhere between 1 and 4 KiB.
constexpr std::size_t kAlignFromBytes = 2048;

// The one loop body for every instruction set, for arrays of at least one whole vector: kBytes sets
// the vector width, and the target attribute of the function it is inlined into sets the
// instructions it is compiled to. Every load lies inside arr[0..n-1]: where the ints do not fill
// whole vectors, the last loads overlap earlier ones and the lanes counted already are masked off.
template <std::size_t kBytes>
[[gnu::always_inline]] inline int vectorSum(const int* arr, std::size_t n) {
  // Ints per vector: kLanes steps pointers, kLaneCount takes part in lane arithmetic.
  constexpr std::size_t kLanes = Vector<kBytes>::kLanes;
  constexpr int kLaneCount = static_cast<int>(kLanes);
  constexpr std::size_t kBlock = 4 * kLanes;
  static_assert(kAlignFromBytes >= (kBlock + kLanes) * sizeof(int),
                "the aligned path takes at least one whole block after its head");
  const int* const end = arr + n;
  const int* const last = end - kLanes;
  // Four accumulators, so that four loads and adds are in flight at once.
  Lanes<kBytes> acc0{};
  Lanes<kBytes> acc1{};
  Lanes<kBytes> acc2{};
  Lanes<kBytes> acc3{};
  const int* block = arr;
  if (n <= 2 * kLanes) {
    // One or two vectors: the first, and the last with the lanes the first holds masked off.
    addVector<kBytes>(acc0, arr);
    addLanesFrom<kBytes>(acc1, last, -static_cast<int>(n), -2 * kLaneCount);
  } else if (n <= kBlock) {
    // Three or four vectors, without a branch: vector j holds ints j * kLanes up to the next
    // vector's; the third is loaded from the last vector where it would run past the end, and only
    // its lanes from 2 * kLanes on are added.
    const int minusN = -static_cast<int>(n);
    addVector<kBytes>(acc0, arr);
    addVector<kBytes>(acc1, arr + kLanes);
    addLanesFrom<kBytes>(acc2, arr + 3 * kLanes <= end ? arr + 2 * kLanes : last, minusN,
                         -3 * kLaneCount);
    addLanesFrom<kBytes>(acc3, last, minusN, -4 * kLaneCount);
  } else if (n * sizeof(int) < kAlignFromBytes) {
    // Unaligned: every trip count depends on n alone, so the predictor learns them. Whole blocks,
    // then whole vectors, then the array's last vector with the lanes counted already masked off.
    for (std::size_t blocks = (n - 1) / kBlock; blocks != 0; --blocks, block += kBlock) {
      addVector<kBytes>(acc0, block);
      addVector<kBytes>(acc1, block + kLanes);
      addVector<kBytes>(acc2, block + 2 * kLanes);
      addVector<kBytes>(acc3, block + 3 * kLanes);
    }
    for (; block < last; block += kLanes) {
      addVector<kBytes>(acc1, block);
    }
    addLanesFrom<kBytes>(acc2, last, static_cast<int>(block - last), 0);
  } else {
    // Aligned: the ints up to the first aligned address come from a load of the first vector, with
    // the lanes that the loop reads again masked off.
    const auto misaligned = static_cast<int>(reinterpret_cast<std::uintptr_t>(arr) % kBytes / 4);
    const std::size_t head = static_cast<std::size_t>(kLaneCount - misaligned);
    addLanesBefore<kBytes>(acc0, arr, static_cast<int>(head));
    block += head;
    // Whole blocks, leaving one to four vectors' worth of ints. How many depends on the address,
    // so they are taken without a branch: from the four vectors that end the array, each with the
    // lanes before block masked off.
    std::size_t blocks = (n - head - 1) / kBlock;
    do {
      addVector<kBytes>(acc0, block);
      addVector<kBytes>(acc1, block + kLanes);
      addVector<kBytes>(acc2, block + 2 * kLanes);
      addVector<kBytes>(acc3, block + 3 * kLanes);
      block += kBlock;
    } while (--blocks != 0);
    const int first = -static_cast<int>(end - block);
    addLanesFrom<kBytes>(acc0, last - 3 * kLanes, first, -4 * kLaneCount);
    addLanesFrom<kBytes>(acc1, last - 2 * kLanes, first, -3 * kLaneCount);
    addLanesFrom<kBytes>(acc2, last - kLanes, first, -2 * kLaneCount);
    addLanesFrom<kBytes>(acc3, last, first, -kLaneCount);
  }
  acc0 += acc1;
  acc2 += acc3;
  acc0 += acc2;
  return static_cast<int>(laneTotal<kBytes>(acc0));
}

// Fewer than four ints one at a time, more in 16-byte vectors: the baseline, and how the AVX2
// kernel takes an array shorter than its own vectors.
[[gnu::always_inline]] inline int baselineSum(const int* arr, std::size_t n) {
  if (n < Vector<16>::kLanes) {
    return static_cast<int>(scalarSum(arr, n));
  }
  return vectorSum<16>(arr, n);
}

// One kernel per instruction set; arraySum picks the widest the CPU runs. They differ only in how
// they total an array shorter than one of their vectors. AVX-512 loads it with the lanes past its
// end masked off, which the CPU suppresses faults on. AVX2 could do the same with vpmaskmovd, but
// an emulator need not suppress them (qemu 7.2 faults on a masked-off lane past the end of a page),
// so it takes such an array as SSE2 does. Each reads only arr[0..n-1], so they can be tested side
// by side on any CPU that has them.
int arraySumSse2(const int* arr, std::size_t n) { return baselineSum(arr, n); }

[[gnu::target("avx2")]] int arraySumAvx2(const int* arr, std::size_t n) {
  if (n < Vector<32>::kLanes) {
    return baselineSum(arr, n);
  }
  return vectorSum<32>(arr, n);
}

[[gnu::target("avx512f")]] int arraySumAvx512(const int* arr, std::size_t n) {
  if (n < Vector<64>::kLanes) {
    const auto present = static_cast<__mmask16>((1U << n) - 1);
    const auto v = reinterpret_cast<Lanes<64>>(_mm512_maskz_loadu_epi32(present, arr));
    return static_cast<int>(laneTotal<64>(v));
  }
  return vectorSum<64>(arr, n);
}

namespace {

using Kernel = int (*)(const int*, std::size_t);

int chooseKernelAndSum(const int* arr, std::size_t n);

// Starts at the chooser, which replaces itself with the kernel on the first call it gets. It is
// constant-initialized, so a call from another file's static constructor finds it ready, and
// threads that race into the first call all store the same pointer. An ifunc resolver would work as
// well (it must call __builtin_cpu_init itself, as the chooser does); it is not used because it
// runs during relocation, before a sanitizer runtime is ready for the instrumented code it would
// run.
constinit std::atomic<Kernel> chosenKernel{chooseKernelAndSum};

int chooseKernelAndSum(const int* arr, std::size_t n) {
  // The CPU model that __builtin_cpu_supports reads is filled in by a constructor, which may not
  // have run yet when the first call comes from another constructor.
  __builtin_cpu_init();
  Kernel kernel = arraySumSse2;
  if (__builtin_cpu_supports("avx512f")) {
    kernel = arraySumAvx512;
  } else if (__builtin_cpu_supports("avx2")) {
    kernel = arraySumAvx2;
  }
  chosenKernel.store(kernel, std::memory_order_relaxed);
  return kernel(arr, n);
}

}  // namespace

int arraySum(const int* arr, int N) {
  // An array shorter than the narrowest vector is summed in place, one int at a time: a call
  // through the kernel pointer would cost more than the few adds. N <= 0 reads nothing.
  constexpr int kSmallCount = static_cast<int>(Vector<16>::kLanes);
  if (N < kSmallCount) {
    return N > 0 ? static_cast<int>(scalarSum(arr, static_cast<std::size_t>(N))) : 0;
  }
  return chosenKernel.load(std::memory_order_relaxed)(arr, static_cast<std::size_t>(N));
}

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
