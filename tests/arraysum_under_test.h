// What the tests and the fuzz target call: the functions main.cpp defines, linked from its second
// compilation, and the reference they are held to.
#pragma once

#include <cstddef>
#include <cstdint>

int arraySum(const int* arr, int N);
int arraySumSse2(const int* arr, std::size_t n);
int arraySumAvx2(const int* arr, std::size_t n);
int arraySumAvx512(const int* arr, std::size_t n);

// The total as a plain 64-bit sum reduced mod 2^32: slow and obviously right.
inline int referenceSum(const int* arr, std::size_t n) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    total += arr[i];
  }
  return static_cast<int>(static_cast<std::uint32_t>(total));
}
