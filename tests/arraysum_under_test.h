// What the tests, the benchmark and the fuzz target call: the functions main.cpp defines, from the
// shipped object, and the reference they are held to. Where arraySum is chosen from kernels when
// loaded (x86-64; with glibc, aarch64 and s390x below z13), also the kernels
// (ARRAYSUM_KERNEL_TABLE), and which of them this CPU runs and arraySum must be bound to, judged
// here with the compiler's own CPU helpers (libgcc's or compiler-rt's, which read CPUID and XCR0
// themselves) or the OS's AT_HWCAP, and not with main.cpp's resolver, so that a fault in the
// resolver cannot also hide from the tests.
#pragma once

#include <arraysum.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#if defined(__x86_64__)
#include <cpuid.h>

extern "C" {
int arraySumSse2(const int* arr, int N);
int arraySumAvx2(const int* arr, int N);
int arraySumAvx512(const int* arr, int N);
int arraySumAvx512Fp256(const int* arr, int N);
}
// From this count on, arraySumAvx512Fp256 reads in 256-bit loads.
extern const std::size_t arraySumFp256NarrowFromInts;

enum class KernelIsa { sse2, avx2, avx512 };

struct ArraySumKernel {
  const char* name;
  KernelIsa isa;   // what the CPU must run
  bool fp256Only;  // what arraySum is bound to only where the CPU sets AMD's FP256 bit
  int (*sum)(const int* arr, int N);
};

// Every kernel, in the order of preference arraySum's binding must follow.
inline constexpr ArraySumKernel arraySumKernels[] = {
    {"avx512fp256", KernelIsa::avx512, true, arraySumAvx512Fp256},
    {"avx512", KernelIsa::avx512, false, arraySumAvx512},
    {"avx2", KernelIsa::avx2, false, arraySumAvx2},
    {"sse2", KernelIsa::sse2, false, arraySumSse2}};

inline const char* isaName(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::avx512:
      return "avx512";
    case KernelIsa::avx2:
      return "avx2";
    case KernelIsa::sse2:
      break;
  }
  return "sse2";
}

// Where the CPU has the instructions and the OS saves their registers. The AVX-512 kernels also
// run AVX2 code.
inline bool cpuRuns(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx2");
    case KernelIsa::avx2:
      return __builtin_cpu_supports("avx2");
    case KernelIsa::sse2:
      break;
  }
  return true;
}

// Whether the CPU sets AMD's FP256 bit (CPUID 0x8000001A, EAX bit 2): 256-bit instructions run at
// full width.
inline bool cpuReportsFp256() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  // Clang's cpuid.h returns an int here, GCC's an unsigned.
  return static_cast<unsigned>(__get_cpuid_max(0x80000000, nullptr)) >= 0x8000001AU &&
         __get_cpuid(0x8000001A, &eax, &ebx, &ecx, &edx) != 0 && (eax & 4U) != 0;
}

// The kernel arraySum must be bound to on this CPU: the first that suits it.
inline const ArraySumKernel& expectedKernel() {
  for (const ArraySumKernel& kernel : arraySumKernels) {
    if (cpuRuns(kernel.isa) && (!kernel.fp256Only || cpuReportsFp256())) {
      return kernel;
    }
  }
  return arraySumKernels[std::size(arraySumKernels) - 1];
}
#define ARRAYSUM_KERNEL_TABLE

#elif defined(__aarch64__) && defined(__GLIBC__)
// aarch64 with glibc: NEON, and the SVE kernel, which arraySum is bound to where the kernel (Linux)
// says in AT_HWCAP that the CPU has SVE and gives this process vectors longer than 128 bits.
#include <sys/auxv.h>
#include <sys/prctl.h>

extern "C" {
int arraySumNeon(const int* arr, int N);
int arraySumSve(const int* arr, int N);
}

enum class KernelIsa { neon, sve };

struct ArraySumKernel {
  const char* name;
  KernelIsa isa;
  int (*sum)(const int* arr, int N);
};

inline constexpr ArraySumKernel arraySumKernels[] = {{"sve", KernelIsa::sve, arraySumSve},
                                                     {"neon", KernelIsa::neon, arraySumNeon}};

inline const char* isaName(KernelIsa isa) { return isa == KernelIsa::sve ? "sve" : "neon"; }

inline bool cpuRuns(KernelIsa isa) {
  return isa == KernelIsa::neon || (getauxval(AT_HWCAP) & HWCAP_SVE) != 0;
}

// This thread's SVE vector length in bytes.
inline unsigned sveBytes() {
  return static_cast<unsigned>(prctl(PR_SVE_GET_VL) & PR_SVE_VL_LEN_MASK);
}

inline const ArraySumKernel& expectedKernel() {
  return cpuRuns(KernelIsa::sve) && sveBytes() > 16 ? arraySumKernels[0] : arraySumKernels[1];
}
#define ARRAYSUM_KERNEL_TABLE

#elif defined(__s390x__) && !defined(__VX__) && defined(__GLIBC__)
// s390x below z13: the plain loop, and the kernel for the vector facility, which the CPU runs
// where the kernel (Linux) says so in AT_HWCAP.
#include <sys/auxv.h>

extern "C" {
int arraySumScalar(const int* arr, int N);
int arraySumVx(const int* arr, int N);
}

enum class KernelIsa { scalar, vx };

struct ArraySumKernel {
  const char* name;
  KernelIsa isa;
  int (*sum)(const int* arr, int N);
};

inline constexpr ArraySumKernel arraySumKernels[] = {{"vx", KernelIsa::vx, arraySumVx},
                                                     {"scalar", KernelIsa::scalar, arraySumScalar}};

inline const char* isaName(KernelIsa isa) { return isa == KernelIsa::vx ? "vx" : "scalar"; }

inline bool cpuRuns(KernelIsa isa) {
  return isa == KernelIsa::scalar || (getauxval(AT_HWCAP) & HWCAP_S390_VX) != 0;
}

inline const ArraySumKernel& expectedKernel() {
  return cpuRuns(KernelIsa::vx) ? arraySumKernels[0] : arraySumKernels[1];
}
#define ARRAYSUM_KERNEL_TABLE
#endif

// The total as a plain 64-bit sum reduced mod 2^32: slow and obviously right.
inline int referenceSum(const int* arr, std::size_t n) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    total += arr[i];
  }
  return static_cast<int>(static_cast<std::uint32_t>(total));
}
