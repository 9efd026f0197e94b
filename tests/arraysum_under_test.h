// What the tests, the benchmark and the fuzz target call: the functions main.cpp defines, from the
// shipped object, and the reference they are held to.
#pragma once

#include <cstddef>
#include <cstdint>

int arraySum(const int* arr, int N);
int arraySumSse2(const int* arr, int N);
int arraySumAvx2(const int* arr, int N);
int arraySumAvx512(const int* arr, int N);

// The kernels in arraySum's order of preference, and how it chooses among them.
enum class KernelIsa { sse2, avx2, avx512 };
struct ArraySumKernel {
  const char* name;
  KernelIsa isa;
  int (*sum)(const int* arr, int N);
};
extern const ArraySumKernel arraySumKernels[3];
bool cpuRuns(KernelIsa isa);
const ArraySumKernel& chooseArraySumKernel();
// From this count on, the AVX-512 kernel reads in 256-bit loads; SIZE_MAX where it never does.
extern std::size_t arraySumAvx512NarrowFromInts;

// The total as a plain 64-bit sum reduced mod 2^32: slow and obviously right.
inline int referenceSum(const int* arr, std::size_t n) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    total += arr[i];
  }
  return static_cast<int>(static_cast<std::uint32_t>(total));
}
