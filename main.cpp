// arraysum: totals five fixed ints with arraySum and prints a three-line report.
#include <algorithm>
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

// Vectors of 4, 8 and 16 unsigned lanes, read straight out of int arrays (hence may_alias).
typedef unsigned Lanes128 __attribute__((vector_size(16), may_alias));
typedef unsigned Lanes256 __attribute__((vector_size(32), may_alias));
typedef unsigned Lanes512 __attribute__((vector_size(64), may_alias));

// The one loop body for every instruction set: Lanes sets the vector width, and the target
// attribute of the function it is inlined into sets the instructions it is compiled to.
template <typename Lanes>
[[gnu::always_inline]] inline int vectorSum(const int* arr, std::size_t n) {
  constexpr std::size_t kBytes = sizeof(Lanes);
  constexpr std::size_t kLanes = kBytes / sizeof(int);

  // Whole-vector loads that straddle cache lines cost double, so step to an aligned start first.
  const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(arr) % kBytes / sizeof(int);
  const std::size_t head = misaligned == 0 ? 0 : std::min(n, kLanes - misaligned);
  unsigned sum = scalarSum(arr, head);
  arr += head;
  n -= head;

  // Four independent accumulators, so that four loads and adds are in flight at once.
  const auto* vectors = reinterpret_cast<const Lanes*>(arr);
  const std::size_t vectorCount = n / kLanes;
  Lanes acc0{};
  Lanes acc1{};
  Lanes acc2{};
  Lanes acc3{};
  std::size_t v = 0;
  for (; v + 4 <= vectorCount; v += 4) {
    acc0 += vectors[v];
    acc1 += vectors[v + 1];
    acc2 += vectors[v + 2];
    acc3 += vectors[v + 3];
  }
  for (; v < vectorCount; ++v) {
    acc0 += vectors[v];
  }
  const Lanes total = (acc0 + acc1) + (acc2 + acc3);
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    sum += total[lane];
  }
  sum += scalarSum(arr + vectorCount * kLanes, n % kLanes);
  return static_cast<int>(sum);
}

// One kernel per instruction set; arraySum picks the widest the CPU runs. Each reads exactly
// arr[0..n-1], so they can be tested side by side on any CPU that has them.
int arraySumSse2(const int* arr, std::size_t n) { return vectorSum<Lanes128>(arr, n); }
[[gnu::target("avx2")]] int arraySumAvx2(const int* arr, std::size_t n) {
  return vectorSum<Lanes256>(arr, n);
}
[[gnu::target("avx512f")]] int arraySumAvx512(const int* arr, std::size_t n) {
  return vectorSum<Lanes512>(arr, n);
}

// Chosen on first use rather than by an ifunc resolver, which would run before the CPU model that
// __builtin_cpu_supports reads is initialized. Kept out of line so that arraySum's small-count path
// saves no registers for it.
[[gnu::noinline]] static int widestKernelSum(const int* arr, std::size_t n) {
  static const auto kernel = [] {
    if (__builtin_cpu_supports("avx512f")) {
      return arraySumAvx512;
    }
    if (__builtin_cpu_supports("avx2")) {
      return arraySumAvx2;
    }
    return arraySumSse2;
  }();
  return kernel(arr, n);
}

int arraySum(const int* arr, int N) {
  // Fewer ints than the widest vector holds are summed in place, without the call through the
  // kernel pointer. N <= 0 reads nothing.
  constexpr int kSmallCount = 16;
  if (N < kSmallCount) {
    return static_cast<int>(scalarSum(arr, N > 0 ? static_cast<std::size_t>(N) : 0));
  }
  return widestKernelSum(arr, static_cast<std::size_t>(N));
}

int main() {
  const int intArray[] = {3, -1, 4, -2, 1};

  // std::endl flushes, so every line reaches stdout as its own write, as soon as it is complete.
  std::cout << "Sum of integers is " << arraySum(intArray, 5) << std::endl;
  std::cout << std::endl;
  std::cout << "(Hint: The double array sum should approach 1.0)" << std::endl;

  // A report that never arrived must not look like success. Once the stream has failed it makes no
  // further calls, so errno still holds the cause of the failed write.
  if (!std::cout) {
    const int cause = errno;
    std::cerr << "arraysum: write error: " + std::string(std::strerror(cause)) + "\n";
    return 1;
  }
  return 0;
}
