// Calls main.cpp's kernels that this CPU runs, linked from the shipped object, for
// check_meanings.py, which single-steps each call and holds machine.py's meaning of every
// instruction to what the CPU did. On x86-64 it prints "xstate COMPONENT OFFSET" for each XSAVE
// component beyond SSE's that the OS enables (at the offset CPUID leaf 0xD gives for it), in which
// the tracer finds the ymm, zmm and mask registers, and "KERNEL ADDRESS" for each kernel the CPU
// runs, asks to be traced by its parent and stops itself; then it makes every call of counts() at
// every start offset from a 64-byte boundary, each right after an int3, so that the tracer finds
// each call's start without stepping through the rest of the program. Exits 77 where it cannot be
// traced. Elsewhere it calls the one body, arraySum, or where there are kernels each that the CPU
// runs, for gdb under qemu, which stops at each kernel's entry and steps far slower: at the four
// offsets that give the 16-byte vectors' every alignment, up to the counts that its bounds reach,
// and with the arguments "SHARE SHARES" only every SHARES-th call from the SHARE-th, so that
// several qemus share the calls.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "arraysum_under_test.h"

#if defined(__x86_64__)
#include <sys/ptrace.h>
#endif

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

#if defined(__x86_64__)
// Each XSAVE component beyond SSE's that the OS enables, at its offset in the standard layout,
// which ptrace's NT_X86_XSTATE gives: the tracer reads the kernels' registers from those it knows.
void printXstateOffsets() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (1U << 27U)) == 0) {
    return;  // no OSXSAVE: the OS saves no component beyond SSE's
  }
  std::uint32_t enabled = 0;
  std::uint32_t enabledHigh = 0;
  __asm__ volatile("xgetbv" : "=a"(enabled), "=d"(enabledHigh) : "c"(0));
  for (unsigned component = 2; component < 32; ++component) {
    if ((enabled & (1U << component)) != 0 &&
        __get_cpuid_count(0xD, component, &eax, &ebx, &ecx, &edx) != 0 && eax != 0) {
      std::printf("xstate %u %u\n", component, ebx);
    }
  }
}
#endif

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  constexpr std::size_t kInts = 2048;
#if defined(__x86_64__)
  constexpr std::size_t kOffsets = 16;
#else
  constexpr std::size_t kOffsets = 4;
#endif
  auto* const buffer = static_cast<int*>(std::aligned_alloc(64, (kInts + 16) * sizeof(int)));
  if (buffer == nullptr) {
    return 1;
  }
  // Ints of every size and sign, so that a lane read from the wrong place shows.
  std::uint32_t x = 0x9E3779B9U;
  for (std::size_t i = 0; i < kInts + 16; ++i) {
    x ^= x << 13U;
    x ^= x >> 17U;
    x ^= x << 5U;
    buffer[i] = static_cast<int>(x);
  }
  volatile int sink = 0;
#if defined(__x86_64__)
  printXstateOffsets();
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
  for (const ArraySumKernel* kernel : kernels) {
    for (const int n : counts()) {
      for (std::size_t offset = 0; offset < kOffsets; ++offset) {
        __asm__ volatile("int3");
        sink = kernel->sum(buffer + offset, n);
      }
    }
  }
#else
  constexpr int kMostInts = 300;
  const long share = argc == 3 ? std::strtol(argv[1], nullptr, 10) : 0;
  const long shares = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
  // The kernels the CPU runs, where there are several, else the one body.
  std::vector<int (*)(const int*, int)> bodies;
#if defined(ARRAYSUM_KERNEL_TABLE)
  for (const ArraySumKernel& kernel : arraySumKernels) {
    if (cpuRuns(kernel.isa)) {
      bodies.push_back(kernel.sum);
    }
  }
#else
  bodies.push_back(arraySum);
#endif
  long call = 0;
  for (auto* const body : bodies) {
    for (const int n : counts()) {
      for (std::size_t offset = 0; offset < kOffsets && n <= kMostInts; ++offset) {
        if (call++ % shares == share) {
          sink = body(buffer + offset, n);
        }
      }
    }
  }
#endif
  static_cast<void>(sink);
  std::free(buffer);
  return 0;
}
