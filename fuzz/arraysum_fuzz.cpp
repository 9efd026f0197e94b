// Differential fuzz target: arraySum, and on x86-64 every kernel this CPU runs, must agree with a
// plain 64-bit reference on arrays of every length, start alignment and count that the input
// describes.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arraysum_under_test.h"

namespace {

void expectSame(int got, int expected, const char* path, std::size_t n) {
  if (got != expected) {
    static_cast<void>(
        std::fprintf(stderr, "%s over %zu ints: got %d, expected %d\n", path, n, got, expected));
    std::abort();
  }
}

// Every way of summing n ints from arr, checked against the reference.
void checkAllPaths(const int* arr, std::size_t n) {
  const int expected = referenceSum(arr, n);
  expectSame(arraySum(arr, static_cast<int>(n)), expected, "arraySum", n);
#if defined(ARRAYSUM_KERNEL_TABLE)
  for (const ArraySumKernel& kernel : arraySumKernels) {
    if (cpuRuns(kernel.isa)) {
      expectSame(kernel.sum(arr, static_cast<int>(n)), expected, kernel.name, n);
    }
  }
#endif
}

}  // namespace

// The first byte steers which counts and offsets are tried; the remaining bytes, read as ints, are
// the array. It is copied into a heap block of exactly that many ints, so that AddressSanitizer
// reports a read past its last element by the checks of the whole array and of a later start,
// which end there; a shorter count's overread stays inside the block, and only the guard-page
// tests catch it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const unsigned steer = size > 0 ? data[0] : 0;
  const std::size_t n = size > 0 ? (size - 1) / sizeof(int) : 0;
  std::vector<int> ints(n);
  if (n > 0) {
    std::memcpy(ints.data(), data + 1, n * sizeof(int));
  }
  const int* arr = ints.data();

  checkAllPaths(arr, n);
  const std::size_t prefix = steer % (n + 1);
  checkAllPaths(arr, prefix);
  // Starting later in the block moves the start across every alignment and keeps the end fixed.
  const std::size_t offset = std::min<std::size_t>(steer % 16, n);
  checkAllPaths(arr + offset, n - offset);

  // Addition wraps, so its order cannot matter: a rotated copy totals the same.
  if (n > 0) {
    std::vector<int> rotated(ints);
    std::rotate(rotated.begin(), rotated.begin() + static_cast<std::ptrdiff_t>(steer % n),
                rotated.end());
    expectSame(arraySum(rotated.data(), static_cast<int>(n)), referenceSum(arr, n),
               "arraySum of a rotated copy", n);
  }

  // A count of zero or less reads nothing, so a null array is fine.
  const int negative = steer == 0xFF ? INT_MIN : -static_cast<int>(steer);
  expectSame(arraySum(arr, negative), 0, "arraySum with a count <= 0", 0);
  expectSame(arraySum(nullptr, negative), 0, "arraySum of null with a count <= 0", 0);
  return 0;
}
