// What the tests, the benchmark and the fuzz target call: the functions main.cpp defines, from the
// shipped object, and the reference they are held to.
#pragma once

#include <cstddef>
#include <cstdint>

int arraySum(const int* arr, int N);
#if defined(__x86_64__)
// x86-64: the kernels in arraySum's order of preference, and how it chooses among them.
int arraySumSse2(const int* arr, int N);
int arraySumAvx2(const int* arr, int N);
int arraySumAvx512(const int* arr, int N);
int arraySumAvx512Fp256(const int* arr, int N);

enum class KernelIsa { sse2, avx2, avx512 };
struct ArraySumKernel {
  const char* name;
  KernelIsa isa;
  bool fp256Only;
  int (*sum)(const int* arr, int N);
};
extern const ArraySumKernel arraySumKernels[4];
bool cpuRuns(KernelIsa isa);
bool cpuReportsFp256();
const ArraySumKernel& chooseArraySumKernel();
// From this count on, arraySumAvx512Fp256 reads in 256-bit loads.
extern const std::size_t arraySumFp256NarrowFromInts;
#endif

// The total as a plain 64-bit sum reduced mod 2^32: slow and obviously right.
inline int referenceSum(const int* arr, std::size_t n) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    total += arr[i];
  }
  return static_cast<int>(static_cast<std::uint32_t>(total));
}
