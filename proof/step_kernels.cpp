// Calls main.cpp's kernels that this CPU runs, linked from the shipped object, for
// check_meanings.py, which single-steps each call and holds machine.py's meaning of every
// instruction to what the CPU did. It prints "KERNEL ADDRESS" for each of those kernels, asks to
// be traced by its parent and stops itself; then it makes every call of counts() at every start
// offset from a 64-byte boundary, each right after an int3, so that the tracer finds each call's
// start without stepping through the rest of the program. Exits 77 where it cannot be traced.
#include <sys/ptrace.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "arraysum_under_test.h"

namespace {

// Every count up to five blocks of the narrow kernels' vectors, both sides of each bound the
// kernels compare against further up, and counts of zero and less.
std::vector<int> counts() {
  std::vector<int> n(71);
  std::iota(n.begin(), n.end(), 0);
  n.insert(n.end(),
           {100, 127, 128, 129, 255, 256, 257, 300, 1000, 1023, 1024, 1025, -2147483647 - 1, -1});
  return n;
}

}  // namespace

int main() {
  constexpr std::size_t kInts = 2048;
  constexpr std::size_t kOffsets = 16;
  auto* const buffer = static_cast<int*>(std::aligned_alloc(64, (kInts + kOffsets) * sizeof(int)));
  if (buffer == nullptr) {
    return 1;
  }
  // Ints of every size and sign, so that a lane read from the wrong place shows.
  std::uint32_t x = 0x9E3779B9U;
  for (std::size_t i = 0; i < kInts + kOffsets; ++i) {
    x ^= x << 13U;
    x ^= x >> 17U;
    x ^= x << 5U;
    buffer[i] = static_cast<int>(x);
  }
  std::vector<const ArraySumKernel*> kernels;
  for (const ArraySumKernel& kernel : arraySumKernels) {
    if (cpuRuns(kernel.isa)) {
      kernels.push_back(&kernel);
      std::printf("%s %p\n", kernel.name, reinterpret_cast<void*>(kernel.sum));
    }
  }
  static_cast<void>(std::fflush(stdout));
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    std::perror("ptrace(PTRACE_TRACEME)");
    return 77;
  }
  static_cast<void>(std::raise(SIGSTOP));
  volatile int sink = 0;
  for (const ArraySumKernel* kernel : kernels) {
    for (const int n : counts()) {
      for (std::size_t offset = 0; offset < kOffsets; ++offset) {
        __asm__ volatile("int3");
        sink = kernel->sum(buffer + offset, n);
      }
    }
  }
  static_cast<void>(sink);
  std::free(buffer);
  return 0;
}
